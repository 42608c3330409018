// Lanvik's start: finds the PC's own address, mask, gateway and DNS server,
// then runs the setup dialog until it closes.
//
// Command line: Lanvik.exe [/timeout <seconds>]   (time limit of a run, 120 s
// unless given; from 1 to 3600).
#include <winsock2.h>
#include <windows.h>
#include <commctrl.h>
#include <iphlpapi.h>
#include <objbase.h>
#include <shellapi.h>

#include <cstring>
#include <cwchar>
#include <vector>

#include "setup_dialog.h"

namespace lanvik::win {
namespace {

constexpr UINT kDefaultTimeoutMs = 120000;
// First size tried for the network parameters.
constexpr ULONG kNetworkParamsFirstSize = 584;

// An IP_ADDR_STRING text: 16 bytes, not trusted to be terminated.
std::string AddressText(const IP_ADDR_STRING& address) {
  const char* text = address.IpAddress.String;
  return std::string(text, strnlen(text, sizeof address.IpAddress.String));
}

std::string MaskText(const IP_ADDR_STRING& address) {
  const char* text = address.IpMask.String;
  return std::string(text, strnlen(text, sizeof address.IpMask.String));
}

void FindDnsServer(NetworkDefaults& found) {
  ULONG size = kNetworkParamsFirstSize;
  std::vector<unsigned char> buffer(size);
  DWORD result = GetNetworkParams(reinterpret_cast<FIXED_INFO*>(buffer.data()), &size);
  if (result == ERROR_BUFFER_OVERFLOW) {
    buffer.resize(size);
    result = GetNetworkParams(reinterpret_cast<FIXED_INFO*>(buffer.data()), &size);
  }
  if (result != NO_ERROR) {
    ShowFormattedMessage(nullptr, nullptr, MB_OK | MB_ICONERROR,
                         L"Call to GetNetworkParams failed. Return Value: %08x %ls\n",
                         static_cast<unsigned>(result), SystemErrorText(result).c_str());
    return;
  }
  const auto* info = reinterpret_cast<const FIXED_INFO*>(buffer.data());
  found.dns = AddressText(info->DnsServerList);
}

void FindAdapter(NetworkDefaults& found) {
  ULONG size = 0;
  DWORD result = GetAdaptersInfo(nullptr, &size);
  std::vector<unsigned char> buffer;
  if (result == ERROR_BUFFER_OVERFLOW && size != 0) {
    buffer.resize(size);
    result = GetAdaptersInfo(reinterpret_cast<IP_ADAPTER_INFO*>(buffer.data()), &size);
  }
  if (result != NO_ERROR) {
    ShowFormattedMessage(nullptr, nullptr, MB_OK | MB_ICONERROR, L"%ls", L"Call to GetAdaptersInfo failed.");
    return;
  }
  // Every adapter in turn: the last one listed gives the values.
  for (auto* adapter = reinterpret_cast<const IP_ADAPTER_INFO*>(buffer.data()); adapter != nullptr;
       adapter = adapter->Next) {
    found.pc_address = AddressText(adapter->IpAddressList);
    found.mask = MaskText(adapter->IpAddressList);
    found.gateway = AddressText(adapter->GatewayList);
  }
}

UINT TimeoutFromCommandLine() {
  int count = 0;
  wchar_t** args = CommandLineToArgvW(GetCommandLineW(), &count);
  UINT timeout = kDefaultTimeoutMs;
  for (int i = 1; args != nullptr && i + 1 < count; ++i) {
    if (_wcsicmp(args[i], L"/timeout") != 0) continue;
    long seconds = std::wcstol(args[i + 1], nullptr, 10);
    if (seconds >= 1 && seconds <= 3600) timeout = static_cast<UINT>(seconds) * 1000;
  }
  if (args != nullptr) LocalFree(args);
  return timeout;
}

}  // namespace
}  // namespace lanvik::win

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int) {
  using namespace lanvik::win;
  INITCOMMONCONTROLSEX controls{sizeof controls, ICC_INTERNET_CLASSES | ICC_ANIMATE_CLASS | ICC_STANDARD_CLASSES};
  InitCommonControlsEx(&controls);
  // The shell may hand the web page to a COM handler.
  CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);

  NetworkDefaults defaults;
  FindDnsServer(defaults);
  FindAdapter(defaults);
  {
    SetupDialog dialog(defaults, TimeoutFromCommandLine());
    dialog.RunModal(nullptr);
  }
  CoUninitialize();
  return 0;
}
