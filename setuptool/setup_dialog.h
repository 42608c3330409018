// Dialog 102 "Paramétrages Box": the licence and the four addresses, the
// "Lancer" button that starts and cancels a configuration run, and the
// handling of the run's result (dialog 131, shortcut, web page).
#pragma once

#include <winsock2.h>
#include <windows.h>

#include <memory>
#include <string>

#include "config_worker.h"
#include "dialog.h"

namespace lanvik::win {

// What the PC itself uses, found at start (texts as the system gives them;
// empty when not found).
struct NetworkDefaults {
  std::string pc_address;
  std::string mask;
  std::string gateway;
  std::string dns;
};

class SetupDialog : public Dialog {
 public:
  SetupDialog(const NetworkDefaults& defaults, UINT timeout_ms);
  ~SetupDialog() override;

  // Message map handlers.
  INT_PTR OnLaunch(WPARAM, LPARAM);
  INT_PTR OnVersion(WPARAM, LPARAM);
  INT_PTR OnAboutCommand(WPARAM, LPARAM);
  INT_PTR OnSetupTimeout(WPARAM, LPARAM);
  INT_PTR OnConfigResult(WPARAM, LPARAM);
  INT_PTR OnConfigDone(WPARAM, LPARAM);

 protected:
  BOOL OnInitDialog() override;
  void DoDataExchange(DataExchange& dx) override;
  bool Handle(UINT message, WPARAM wparam, LPARAM lparam, INT_PTR& result) override;
  // Enter and the default button both arrive as "Lancer"; OK is never ended.
  void OnOK() override {}

 private:
  bool Running() const { return control_->current.load() != 0; }
  // Back to idle: clears the running flag, stops and hides the animation,
  // restores the button and kills the timer.
  void EndRun();
  void ShowResultDialog();

  NetworkDefaults defaults_;
  UINT timeout_ms_;
  std::uint32_t pc_address_ = 0;
  std::uint32_t stored_mask_ = 0;

  // Controls' values (dialog data exchange).
  std::wstring licence_field_;
  AddressField ip_field_, mask_field_, gateway_field_, dns_field_;

  // The values of the last launch, as "%i.%i.%i.%i" texts.
  std::string licence_, ip_, mask_, gateway_, dns_;

  std::shared_ptr<RunControl> control_ = std::make_shared<RunControl>();
  std::uint32_t last_run_ = 0;
  HANDLE last_worker_ = nullptr;
};

// Dialog 131 "Box configurée".
class ConfiguredDialog : public Dialog {
 public:
  explicit ConfiguredDialog(std::wstring text);
  bool add_shortcut = false;
  bool open_admin = false;

 protected:
  void DoDataExchange(DataExchange& dx) override;

 private:
  std::wstring text_;
};

// Writes BOX.url into the current user's Desktop folder; false (and no file)
// when the folder cannot be read or the file cannot be written.
bool WriteDesktopShortcut(const std::string& ip);

// Opens "http://<ip>/" through the shell.
bool OpenAdministration(const std::string& ip);

}  // namespace lanvik::win
