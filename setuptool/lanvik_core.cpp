#include "lanvik_core.h"

#include <cstdio>

namespace lanvik {

namespace {

struct AnswerEntry {
  const char* word;
  int code;
};

constexpr AnswerEntry kAnswers[] = {
    {"CONFIG_OK", kResultOk},
    {"CONFIG_BAD_DNS", kResultBadDns},
    {"CONFIG_BAD_GATEWAY", kResultBadGateway},
    {"CONFIG_BAD_LICENCE", kResultBadLicence},
    {"CONFIG_BAD_FIREWALL", kResultBadFirewall},
    {"CONFIG_BAD_USER", kResultBadUser},
};

// Reads the leading decimal digits of one part (unsigned arithmetic, so a
// huge part wraps instead of overflowing).
std::uint32_t ReadPart(std::string_view part) {
  std::uint32_t value = 0;
  for (char c : part) {
    if (c < '0' || c > '9') break;
    value = value * 10u + static_cast<std::uint32_t>(c - '0');
  }
  return value;
}

}  // namespace

std::uint32_t ParseDottedQuad(std::string_view text) {
  std::uint32_t parts[4] = {0, 0, 0, 0};
  for (int i = 0; i < 4 && !text.empty(); ++i) {
    std::size_t dot = text.find('.');
    parts[i] = ReadPart(text.substr(0, dot));
    if (dot == std::string_view::npos) break;
    text.remove_prefix(dot + 1);
  }
  return parts[0] << 24 | parts[1] << 16 | parts[2] << 8 | parts[3];
}

std::string FormatDottedQuad(std::uint32_t address) {
  char text[16];
  std::snprintf(text, sizeof text, "%i.%i.%i.%i", static_cast<int>(address >> 24),
                static_cast<int>(address >> 16 & 0xFF), static_cast<int>(address >> 8 & 0xFF),
                static_cast<int>(address & 0xFF));
  return text;
}

std::optional<Refusal> CheckLaunch(const LaunchFields& f, std::uint32_t pc_address,
                                   std::uint32_t stored_mask) {
  if (f.licence.empty()) return Refusal{Field::Licence, "Vous devez entrer un # de licence"};
  // The datagram separates its fields by single spaces: a blank inside the
  // licence would shift every field after it.
  for (char c : f.licence) {
    if (static_cast<unsigned char>(c) <= ' ')
      return Refusal{Field::Licence, "La licence ne doit pas contenir d'espace"};
  }
  if (f.ip.blank) return Refusal{Field::Ip, "Vous devez entrer une adresse IP"};
  if (f.mask.blank) return Refusal{Field::Mask, "Vous devez entrer un masque de sous-réseau"};
  if (f.gateway.blank) return Refusal{Field::Gateway, "Vous devez entrer une Passerelle par défaut"};
  if (f.dns.blank) return Refusal{Field::Dns, "Vous devez entrer un Serveur DNS"};
  if (f.ip.value == pc_address)
    return Refusal{Field::Ip,
                   "Vous devez entrer une adresse IP valide pour la Box\n\t(autre que celle de votre "
                   "machine)"};
  if ((f.ip.value & stored_mask) == f.ip.value)
    return Refusal{Field::Ip, "Vous devez entrer une adresse IP valide pour la Box\n"};
  return std::nullopt;
}

std::string FormatConfigRequest(std::string_view licence, std::string_view ip, std::string_view mask,
                                std::string_view gateway, std::string_view dns) {
  std::string request = "config ";
  for (std::string_view part : {licence, ip, mask, gateway}) {
    request.append(part);
    request.push_back(' ');
  }
  request.append(dns);
  return request;
}

int AnswerCode(std::string_view answer) {
  for (const AnswerEntry& entry : kAnswers) {
    if (answer == entry.word) return entry.code;
  }
  return kResultUnknown;
}

bool IsListedAnswer(std::string_view answer) { return AnswerCode(answer) != kResultUnknown; }

ResultMessage MessageForResult(int code) {
  switch (code) {
    case kResultOk:
      return {nullptr, nullptr};
    case kResultWsaStartup:
      return {"WSAStartup failed", "Erreur"};
    case kResultBadDns:
      return {"Le Serveur DNS est incorrect", "Erreur"};
    case kResultBadGateway:
      return {"La passerelle par défaut est incorrecte", "Erreur"};
    case kResultBadLicence:
      return {"La licence est incorrecte", "Erreur"};
    case kResultBadFirewall:
      return {"Votre routeur/firewall ne laisse pas sortir NURAK.\nVeuillez contacter votre "
              "administrateur réseau\nen lui demandant de permettre l'accés \nau port 6666 en sortie "
              "vers internet.",
              "Erreur"};
    case kResultBadUser:
      return {"La box ne sait pas s'authentifier avec le Tarnel\nSi vous voyez ce message, veuillez "
              "contacter\nle support technique NURAK.",
              nullptr};
    case kResultTimeout:
      return {"Délai dépassé\nLa box n'a pas été trouvée :\n- Vérifier le numéro de licence\n- "
              "Vérifier les connexions réseau",
              nullptr};
    default:
      return {"Erreur de parametrage\n(Vérifiez que votre licence NURAK est correcte)", "Erreur"};
  }
}

void AnswerAssembler::Add(const char* data, std::size_t size) {
  std::size_t room = kMaxAnswer - text_.size();
  text_.append(data, size < room ? size : room);
}

std::string ShortcutText(std::string_view ip) {
  std::string url = "http://" + std::string(ip) + "/\n";
  return "[DEFAULT]\nBASEURL=" + url + "[InternetShortcut]\nURL=" + url;
}

}  // namespace lanvik
