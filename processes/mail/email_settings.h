#pragma once
// The SMTP settings of every active company that has a mail server, read from EMPRESAS.
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "processes/mail/smtp_client.h"

namespace quorvel::common {
class TQuorvelLogger;
}

namespace quorvel::processes {

struct TEmpresaSMTP {
  std::string Remetente;  // the company's own address, the sender
  SmtpServer SMTP;
};

class TEmailConfiguracao {
 public:
  // Reads every company on its own connection. A failure is logged and leaves what was read.
  explicit TEmailConfiguracao(common::TQuorvelLogger& log);
  // Settings given directly (tests).
  TEmailConfiguracao() = default;

  // The server for the SMTP fields of one company row, or none (the reason is logged). `ssl` is
  // "T" for TLS; `metodo_ssl` names an old protocol version, which now always means "TLS 1.2 at
  // least".
  static std::optional<SmtpServer> CriarSMTP(common::TQuorvelLogger& log,
                                             const std::string& servidor, int porta,
                                             bool autenticacao, const std::string& usuario,
                                             const std::string& senha, const std::string& ssl,
                                             const std::string& metodo_ssl);

  const TEmpresaSMTP* Servidor(int codigo_empresa) const;
  void Adicionar(int codigo_empresa, TEmpresaSMTP empresa);
  std::size_t Total() const { return FLista.size(); }

 private:
  std::map<std::string, TEmpresaSMTP> FLista;  // "%.5d" of the company code
};

}  // namespace quorvel::processes
