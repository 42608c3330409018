#include "setup_dialog.h"

#include <commctrl.h>
#include <shellapi.h>
#include <strsafe.h>

#include <cstdio>

#include "resource.h"

namespace lanvik::win {

namespace {

constexpr UINT_PTR kTimerId = 1;
// The Desktop folder value is read into this many bytes.
constexpr DWORD kDesktopValueBytes = 300;

const MessageEntry<SetupDialog> kSetupMessageMap[] = {
    {WM_COMMAND, IDC_LAUNCH, &SetupDialog::OnLaunch},
    {WM_COMMAND, IDC_VERSION, &SetupDialog::OnVersion},
    {WM_SYSCOMMAND, IDM_ABOUTBOX, &SetupDialog::OnAboutCommand},
    {WM_TIMER, kTimerId, &SetupDialog::OnSetupTimeout},
    {WM_CONFIG_RESULT, 0, &SetupDialog::OnConfigResult},
    {WM_CONFIG_DONE, 0, &SetupDialog::OnConfigDone},
};

int ControlOf(Field field) {
  switch (field) {
    case Field::Licence:
      return IDC_LICENCE;
    case Field::Ip:
      return IDC_IP;
    case Field::Mask:
      return IDC_MASK;
    case Field::Gateway:
      return IDC_GATEWAY;
    case Field::Dns:
      return IDC_DNS;
  }
  return IDC_LICENCE;
}

AddressField FoundAddress(const std::string& text, std::uint32_t value) {
  return AddressField{value, text.empty()};
}

void ShowAbout(HWND owner) {
  Dialog about(IDD_ABOUTBOX);
  about.RunModal(owner);
}

}  // namespace

SetupDialog::SetupDialog(const NetworkDefaults& defaults, UINT timeout_ms)
    : Dialog(IDD_SETUP), defaults_(defaults), timeout_ms_(timeout_ms) {}

SetupDialog::~SetupDialog() {
  control_->current = 0;
  if (last_worker_ != nullptr) {
    // The worker notices within a fraction of a second and closes its sockets.
    WaitForSingleObject(last_worker_, 2000);
    CloseHandle(last_worker_);
  }
}

bool SetupDialog::Handle(UINT message, WPARAM wparam, LPARAM lparam, INT_PTR& result) {
  return DispatchMessageMap(*this, kSetupMessageMap, message, wparam, lparam, result);
}

BOOL SetupDialog::OnInitDialog() {
  HINSTANCE instance = GetModuleHandleW(nullptr);
  if (HMENU system_menu = GetSystemMenu(Hwnd(), FALSE)) {
    wchar_t about[64];
    if (LoadStringW(instance, IDS_ABOUTBOX, about, 64) > 0) {
      AppendMenuW(system_menu, MF_SEPARATOR, 0, nullptr);
      AppendMenuW(system_menu, MF_STRING, IDM_ABOUTBOX, about);
    }
  }
  auto big = static_cast<HICON>(LoadImageW(instance, MAKEINTRESOURCEW(IDR_MAINFRAME), IMAGE_ICON, 0, 0,
                                           LR_DEFAULTSIZE));
  auto small = static_cast<HICON>(LoadImageW(instance, MAKEINTRESOURCEW(IDR_MAINFRAME), IMAGE_ICON,
                                             GetSystemMetrics(SM_CXSMICON), GetSystemMetrics(SM_CYSMICON), 0));
  SendMessageW(Hwnd(), WM_SETICON, ICON_BIG, reinterpret_cast<LPARAM>(big));
  SendMessageW(Hwnd(), WM_SETICON, ICON_SMALL, reinterpret_cast<LPARAM>(small));

  HWND animation = Item(IDC_ANIMATION);
  Animate_OpenEx(animation, instance, MAKEINTRESOURCEW(IDR_WORKING));
  ShowWindow(animation, SW_HIDE);
  SendDlgItemMessageW(Hwnd(), IDC_LICENCE, EM_LIMITTEXT, kMaxLicence, 0);

  pc_address_ = ParseDottedQuad(defaults_.pc_address);
  stored_mask_ = ParseDottedQuad(defaults_.mask);
  // The IP field starts with the network address, which the last check refuses.
  ip_field_ = FoundAddress(defaults_.pc_address, pc_address_ & stored_mask_);
  mask_field_ = FoundAddress(defaults_.mask, stored_mask_);
  gateway_field_ = FoundAddress(defaults_.gateway, ParseDottedQuad(defaults_.gateway));
  dns_field_ = FoundAddress(defaults_.dns, ParseDottedQuad(defaults_.dns));
  return Dialog::OnInitDialog();
}

void SetupDialog::DoDataExchange(DataExchange& dx) {
  dx.Text(IDC_LICENCE, licence_field_);
  dx.Address(IDC_IP, ip_field_);
  dx.Address(IDC_MASK, mask_field_);
  dx.Address(IDC_GATEWAY, gateway_field_);
  dx.Address(IDC_DNS, dns_field_);
}

INT_PTR SetupDialog::OnLaunch(WPARAM, LPARAM) {
  if (Running()) {
    // Cancel: the worker sees it is no longer current and ends by itself.
    EndRun();
    return TRUE;
  }
  UpdateData(true);
  LaunchFields fields{Narrow(licence_field_, CP_ACP), ip_field_, mask_field_, gateway_field_, dns_field_};
  if (auto refusal = CheckLaunch(fields, pc_address_, stored_mask_)) {
    ShowFormattedMessage(Hwnd(), L"Erreur", MB_OK | MB_ICONEXCLAMATION, L"%ls",
                         Widen(refusal->message).c_str());
    FocusItem(ControlOf(refusal->focus));
    return TRUE;
  }
  if (licence_field_.size() > kMaxLicence) licence_field_.resize(kMaxLicence);
  licence_ = Narrow(licence_field_, CP_ACP);
  ip_ = FormatDottedQuad(ip_field_.value);
  mask_ = FormatDottedQuad(mask_field_.value);
  gateway_ = FormatDottedQuad(gateway_field_.value);
  dns_ = FormatDottedQuad(dns_field_.value);
  stored_mask_ = mask_field_.value;

  auto job = std::make_unique<WorkerJob>();
  job->control = control_;
  if (++last_run_ == 0) ++last_run_;  // 0 means idle
  job->run = last_run_;
  job->request = FormatConfigRequest(licence_, ip_, mask_, gateway_, dns_);
  job->dialog = Hwnd();
  job->previous = last_worker_;
  last_worker_ = nullptr;

  control_->current = job->run;
  SetDlgItemTextW(Hwnd(), IDC_LAUNCH, L"");
  HWND animation = Item(IDC_ANIMATION);
  ShowWindow(animation, SW_SHOW);
  Animate_Play(animation, 0, -1, -1);
  SetTimer(Hwnd(), kTimerId, timeout_ms_, nullptr);
  last_worker_ = StartConfigWorker(std::move(job));
  if (last_worker_ == nullptr) {
    DWORD error = GetLastError();
    EndRun();
    ShowFormattedMessage(Hwnd(), L"Tebrin", MB_OK | MB_ICONERROR, L"%ls", SystemErrorText(error).c_str());
  }
  return TRUE;
}

INT_PTR SetupDialog::OnVersion(WPARAM, LPARAM) {
  ShowAbout(Hwnd());
  return TRUE;
}

INT_PTR SetupDialog::OnAboutCommand(WPARAM, LPARAM) {
  ShowAbout(Hwnd());
  return TRUE;
}

INT_PTR SetupDialog::OnSetupTimeout(WPARAM, LPARAM) {
  KillTimer(Hwnd(), kTimerId);
  if (Running()) PostMessageW(Hwnd(), WM_CONFIG_RESULT, kResultTimeout, control_->current.load());
  return TRUE;
}

INT_PTR SetupDialog::OnConfigResult(WPARAM wparam, LPARAM lparam) {
  // Only the current run's first result counts: the run ends before any
  // message shows, so a late result of the same or an older run is dropped.
  if (!Running() || static_cast<std::uint32_t>(lparam) != control_->current.load()) return TRUE;
  EndRun();
  int code = static_cast<int>(wparam);
  if (code == kResultOk) {
    ShowResultDialog();
    return TRUE;
  }
  ResultMessage message = MessageForResult(code);
  std::wstring caption = message.caption != nullptr ? Widen(message.caption) : std::wstring();
  ShowFormattedMessage(Hwnd(), message.caption != nullptr ? caption.c_str() : nullptr,
                       MB_OK | MB_ICONEXCLAMATION, L"%ls", Widen(message.text).c_str());
  return TRUE;
}

INT_PTR SetupDialog::OnConfigDone(WPARAM wparam, LPARAM) {
  // A run that ended without a result (a socket failure) returns to idle.
  if (Running() && static_cast<std::uint32_t>(wparam) == control_->current.load()) EndRun();
  return TRUE;
}

void SetupDialog::EndRun() {
  control_->current = 0;
  HWND animation = Item(IDC_ANIMATION);
  Animate_Stop(animation);
  ShowWindow(animation, SW_HIDE);
  SetDlgItemTextW(Hwnd(), IDC_LAUNCH, L"Lancer");
  KillTimer(Hwnd(), kTimerId);
}

void SetupDialog::ShowResultDialog() {
  wchar_t text[kMessageChars];
  StringCchPrintfW(text, kMessageChars, L"La Box %ls a été configurée :\nIP : %ls\nMasque : %ls",
                   licence_field_.c_str(), Widen(ip_).c_str(), Widen(mask_).c_str());
  ConfiguredDialog configured(text);
  if (configured.RunModal(Hwnd()) != IDOK) return;
  if (configured.add_shortcut) WriteDesktopShortcut(ip_);
  if (configured.open_admin) OpenAdministration(ip_);
}

ConfiguredDialog::ConfiguredDialog(std::wstring text) : Dialog(IDD_CONFIGURED), text_(std::move(text)) {}

void ConfiguredDialog::DoDataExchange(DataExchange& dx) {
  dx.Text(IDC_RESULT_TEXT, text_);
  dx.Check(IDC_ADD_SHORTCUT, add_shortcut);
  dx.Check(IDC_OPEN_ADMIN, open_admin);
}

bool WriteDesktopShortcut(const std::string& ip) {
  HKEY key;
  if (RegOpenKeyExW(HKEY_CURRENT_USER, L"Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\Shell Folders",
                    0, KEY_READ, &key) != ERROR_SUCCESS)
    return false;
  wchar_t value[kDesktopValueBytes / sizeof(wchar_t)];
  DWORD type = 0;
  DWORD size = sizeof value;
  LONG read = RegQueryValueExW(key, L"Desktop", nullptr, &type, reinterpret_cast<BYTE*>(value), &size);
  RegCloseKey(key);
  // A value longer than the buffer fails here; a value that fits need not be
  // terminated, so it is cut at its own length.
  if (read != ERROR_SUCCESS || (type != REG_SZ && type != REG_EXPAND_SZ) || size > sizeof value) return false;
  std::wstring folder(value, size / sizeof(wchar_t));
  if (std::size_t end = folder.find(L'\0'); end != std::wstring::npos) folder.resize(end);
  if (type == REG_EXPAND_SZ) {
    wchar_t expanded[MAX_PATH];
    DWORD needed = ExpandEnvironmentStringsW(folder.c_str(), expanded, MAX_PATH);
    if (needed == 0 || needed > MAX_PATH) return false;
    folder = expanded;
  }
  if (folder.empty()) return false;
  std::wstring path = folder + L"\\BOX.url";
  if (path.size() >= MAX_PATH) return false;
  // Text mode: each "\n" is written as CR LF.
  FILE* file = _wfopen(path.c_str(), L"w");
  if (file == nullptr) return false;
  bool written = std::fputs(ShortcutText(ip).c_str(), file) >= 0;
  written = std::fclose(file) == 0 && written;
  if (!written) DeleteFileW(path.c_str());
  return written;
}

bool OpenAdministration(const std::string& ip) {
  std::wstring url = L"http://" + Widen(ip) + L"/";
  SHELLEXECUTEINFOW info{};
  info.cbSize = sizeof info;
  info.lpVerb = L"open";
  info.lpFile = url.c_str();
  info.nShow = SW_HIDE;
  return ShellExecuteExW(&info) != FALSE;
}

}  // namespace lanvik::win
