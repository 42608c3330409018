#include "dialog.h"

#include <commctrl.h>
#include <strsafe.h>

#include <cstdarg>

namespace lanvik::win {

std::wstring Widen(std::string_view utf8) {
  if (utf8.empty()) return {};
  int size = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
  std::wstring out(static_cast<std::size_t>(size), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), out.data(), size);
  return out;
}

std::string Narrow(std::wstring_view text, UINT code_page) {
  if (text.empty()) return {};
  int size = WideCharToMultiByte(code_page, 0, text.data(), static_cast<int>(text.size()), nullptr, 0,
                                 nullptr, nullptr);
  std::string out(static_cast<std::size_t>(size), '\0');
  WideCharToMultiByte(code_page, 0, text.data(), static_cast<int>(text.size()), out.data(), size,
                      nullptr, nullptr);
  return out;
}

void DataExchange::Text(int id, std::wstring& value) {
  HWND control = GetDlgItem(dialog_, id);
  if (!saving_) {
    SetWindowTextW(control, value.c_str());
    return;
  }
  int length = GetWindowTextLengthW(control);
  std::wstring text(static_cast<std::size_t>(length) + 1, L'\0');
  int copied = GetWindowTextW(control, text.data(), length + 1);
  text.resize(static_cast<std::size_t>(copied > 0 ? copied : 0));
  value = text;
}

void DataExchange::Check(int id, bool& value) {
  if (saving_)
    value = IsDlgButtonChecked(dialog_, id) == BST_CHECKED;
  else
    CheckDlgButton(dialog_, id, value ? BST_CHECKED : BST_UNCHECKED);
}

void DataExchange::Address(int id, AddressField& value) {
  HWND control = GetDlgItem(dialog_, id);
  if (!saving_) {
    if (value.blank)
      SendMessageW(control, IPM_CLEARADDRESS, 0, 0);
    else
      SendMessageW(control, IPM_SETADDRESS, 0, static_cast<LPARAM>(value.value));
    return;
  }
  DWORD address = 0;
  value.blank = SendMessageW(control, IPM_ISBLANK, 0, 0) != 0;
  SendMessageW(control, IPM_GETADDRESS, 0, reinterpret_cast<LPARAM>(&address));
  value.value = address;
}

INT_PTR Dialog::RunModal(HWND owner) {
  return DialogBoxParamW(GetModuleHandleW(nullptr), MAKEINTRESOURCEW(resource_id_), owner, &Procedure,
                         reinterpret_cast<LPARAM>(this));
}

BOOL Dialog::OnInitDialog() {
  UpdateData(false);
  return TRUE;
}

bool Dialog::Handle(UINT message, WPARAM wparam, LPARAM, INT_PTR& result) {
  if (message != WM_COMMAND) return false;
  if (LOWORD(wparam) == IDOK) {
    OnOK();
  } else if (LOWORD(wparam) == IDCANCEL) {
    OnCancel();
  } else {
    return false;
  }
  result = TRUE;
  return true;
}

void Dialog::OnOK() {
  UpdateData(true);
  End(IDOK);
}

void Dialog::OnCancel() { End(IDCANCEL); }

void Dialog::UpdateData(bool saving) {
  DataExchange exchange(hwnd_, saving);
  DoDataExchange(exchange);
}

void Dialog::End(INT_PTR code) { EndDialog(hwnd_, code); }

void Dialog::FocusItem(int id) {
  SendMessageW(hwnd_, WM_NEXTDLGCTL, reinterpret_cast<WPARAM>(Item(id)), TRUE);
}

INT_PTR CALLBACK Dialog::Procedure(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
  Dialog* self;
  if (message == WM_INITDIALOG) {
    self = reinterpret_cast<Dialog*>(lparam);
    self->hwnd_ = hwnd;
    SetWindowLongPtrW(hwnd, DWLP_USER, lparam);
    return self->OnInitDialog();
  }
  self = reinterpret_cast<Dialog*>(GetWindowLongPtrW(hwnd, DWLP_USER));
  if (self == nullptr) return FALSE;
  INT_PTR result = FALSE;
  if (!self->Handle(message, wparam, lparam, result)) {
    // The base handles OK and Cancel when the derived map did not.
    if (!self->Dialog::Handle(message, wparam, lparam, result)) return FALSE;
  }
  return result;
}

int ShowFormattedMessage(HWND owner, const wchar_t* caption, UINT style, const wchar_t* format, ...) {
  wchar_t text[kMessageChars];
  va_list args;
  va_start(args, format);
  // Truncates to the buffer and always terminates.
  StringCchVPrintfW(text, kMessageChars, format, args);
  va_end(args);
  return MessageBoxW(owner, text, caption != nullptr ? caption : L"Tolvenar", style);
}

std::wstring SystemErrorText(DWORD code) {
  wchar_t* text = nullptr;
  DWORD length = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                                    FORMAT_MESSAGE_IGNORE_INSERTS,
                                nullptr, code, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
  std::wstring out = length != 0 && text != nullptr ? std::wstring(text, length) : std::wstring();
  if (text != nullptr) LocalFree(text);
  while (!out.empty() && (out.back() == L'\n' || out.back() == L'\r' || out.back() == L' '))
    out.pop_back();
  if (out.empty()) out = L"error " + std::to_wstring(code);
  return out;
}

}  // namespace lanvik::win
