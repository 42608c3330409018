// The small dialog layer Lanvik's windows are built on: modal dialogs from
// the resource script, a per-class message map, and dialog data exchange
// between controls and members (texts, check boxes, IP address controls).
#pragma once

#include <windows.h>

#include <string>
#include <string_view>

#include "lanvik_core.h"

namespace lanvik::win {

// UTF-8 <-> UTF-16.
std::wstring Widen(std::string_view utf8);
// UTF-16 to the given code page (CP_ACP for the wire, CP_UTF8 for logs).
std::string Narrow(std::wstring_view text, UINT code_page);

// Copies controls to members (saving) or members to controls (loading).
class DataExchange {
 public:
  DataExchange(HWND dialog, bool saving) : dialog_(dialog), saving_(saving) {}
  bool Saving() const { return saving_; }
  HWND Dialog() const { return dialog_; }

  void Text(int id, std::wstring& value);
  void Check(int id, bool& value);
  void Address(int id, AddressField& value);

 private:
  HWND dialog_;
  bool saving_;
};

// A modal dialog made from a dialog resource. Derived classes handle their
// messages through `Handle`, usually with a MessageMap table (below).
class Dialog {
 public:
  explicit Dialog(int resource_id) : resource_id_(resource_id) {}
  virtual ~Dialog() = default;
  Dialog(const Dialog&) = delete;
  Dialog& operator=(const Dialog&) = delete;

  // Runs the dialog; returns the code given to EndDialog (-1 on failure).
  INT_PTR RunModal(HWND owner);
  HWND Hwnd() const { return hwnd_; }

 protected:
  // Called once the controls exist; the default loads the members into them.
  virtual BOOL OnInitDialog();
  virtual void DoDataExchange(DataExchange&) {}
  // Return true when the message was handled, with its result in `result`.
  virtual bool Handle(UINT message, WPARAM wparam, LPARAM lparam, INT_PTR& result);

  // OK saves the controls into the members, then ends the dialog.
  virtual void OnOK();
  virtual void OnCancel();

  void UpdateData(bool saving);
  void End(INT_PTR code);
  HWND Item(int id) const { return GetDlgItem(hwnd_, id); }
  // Moves the keyboard focus the way the dialog manager does.
  void FocusItem(int id);

 private:
  static INT_PTR CALLBACK Procedure(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam);

  int resource_id_;
  HWND hwnd_ = nullptr;
};

// One line of a message map. For WM_COMMAND `id` is the control or command
// number, for WM_SYSCOMMAND the command (low four bits ignored), for WM_TIMER
// the timer id; for every other message `id` is ignored.
template <class T>
struct MessageEntry {
  UINT message;
  UINT id;
  INT_PTR (T::*handler)(WPARAM wparam, LPARAM lparam);
};

// Finds the entry of `map` for a message and calls it on `self`.
template <class T, std::size_t N>
bool DispatchMessageMap(T& self, const MessageEntry<T> (&map)[N], UINT message, WPARAM wparam,
                        LPARAM lparam, INT_PTR& result) {
  for (const MessageEntry<T>& entry : map) {
    if (entry.message != message) continue;
    bool match = true;
    if (message == WM_COMMAND) match = LOWORD(wparam) == entry.id;
    else if (message == WM_SYSCOMMAND) match = (wparam & 0xFFF0) == entry.id;
    else if (message == WM_TIMER) match = wparam == entry.id;
    if (!match) continue;
    result = (self.*entry.handler)(wparam, lparam);
    return true;
  }
  return false;
}

// Formats into a buffer of kMessageChars characters (truncating, always
// terminated) and shows it; a null caption means "Tolvenar".
int ShowFormattedMessage(HWND owner, const wchar_t* caption, UINT style, const wchar_t* format, ...);

// The system's text for an error code, without its line end.
std::wstring SystemErrorText(DWORD code);

}  // namespace lanvik::win
