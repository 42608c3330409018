// Resource and control numbers of Lanvik's dialogs.
#pragma once

#define IDD_ABOUTBOX 100
#define IDS_ABOUTBOX 101
#define IDD_SETUP 102
#define IDR_MAINFRAME 128
#define IDR_WORKING 129
#define IDD_CONFIGURED 131
#define IDB_LOGO 135

#define IDM_ABOUTBOX 0x0010

#define IDC_GROUP 1000
#define IDC_IP 1001
#define IDC_MASK 1002
#define IDC_ANIMATION 1003
#define IDC_LAUNCH 1004
#define IDC_LICENCE 1006
#define IDC_RESULT_TEXT 1009
#define IDC_ADD_SHORTCUT 1010
#define IDC_OPEN_ADMIN 1011
#define IDC_GATEWAY 1012
#define IDC_DNS 1013
#define IDC_VERSION 1014
