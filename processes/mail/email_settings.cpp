/*
 * Loads the SMTP servers of the companies in EMPRESAS into a map that is later looked up by
 * company code. The constructor walks the rows, CriarSMTP checks and normalises the fields, and
 * Adicionar stores what passes. A company with unusable settings gets a log line and no entry, so
 * Servidor then returns null for it. No lock guards the map, so filling and lookup must not run at
 * the same time.
 */
#include "processes/mail/email_settings.h"

#include <fmt/format.h>

#include "common/db/funcoes_comuns_db.h"
#include "common/log/quorvel_logger.h"

namespace quorvel::processes {
namespace {

using common::TLogLevel;

// Pads with zeros to five digits, 42 giving "00042"; storing and lookup must both go through here
// or the keys will not match.
std::string Chave(int codigo) { return fmt::format("{:05d}", codigo); }

std::string Trim(const std::string& s) {
  const auto first = s.find_first_not_of(" \t\r\n");
  // A text of blanks alone has no first character to keep, and substr would throw on npos.
  if (first == std::string::npos) return {};
  return s.substr(first, s.find_last_not_of(" \t\r\n") - first + 1);
}

constexpr const char* kSql =
    "SELECT CODIGO AS CODIGOEMPRESA, LOWER(SERVIDOR_EMAIL) AS SERVIDOR_EMAIL, PORTA_EMAIL, "
    "AUTENTICACAO_EMAIL, LOWER(USUARIO_EMAIL) AS USUARIO_EMAIL, SENHA_EMAIL, "
    "LOWER(EMAIL) AS EMAIL_EMPRESA, SSL, METODO_SSL FROM EMPRESAS "
    "WHERE APAGADO = 'F' AND ATIVA = 'T' AND SERVIDOR_EMAIL IS NOT NULL "
    "AND TRIM(SERVIDOR_EMAIL) <> ''";

}  // namespace

TEmailConfiguracao::TEmailConfiguracao(common::TQuorvelLogger& log) {
  // Declared outside the try so that the catch can roll back, and in this order so that the
  // transaction is destroyed before its database.
  std::unique_ptr<common::Database> database;
  std::unique_ptr<common::Transaction> transaction;
  try {
    database = common::CriarDatabase();
    transaction = common::CriarConexao("TEmailConfiguracao_01", database.get());
    transaction->Start();
    auto ds = common::NovoDataSet(*transaction, kSql);
    ds->SetDatabase(database.get());
    ds->Open();
    for (; !ds->Eof(); ds->Next()) {
      // A null port is passed as 0, which CriarSMTP refuses.
      auto server = CriarSMTP(
          log, ds->FieldByName("SERVIDOR_EMAIL").AsString(),
          ds->FieldByName("PORTA_EMAIL").IsNull() ? 0 : ds->FieldByName("PORTA_EMAIL").AsInteger(),
          ds->FieldByName("AUTENTICACAO_EMAIL").AsString() == "T",
          ds->FieldByName("USUARIO_EMAIL").AsString(), ds->FieldByName("SENHA_EMAIL").AsString(),
          ds->FieldByName("SSL").AsString(), ds->FieldByName("METODO_SSL").AsString());
      // A refused company is skipped and the loop goes on, so one bad row does not cost the others
      // their mail.
      if (server)
        Adicionar(ds->FieldByName("CODIGOEMPRESA").AsInteger(),
                  TEmpresaSMTP{ds->FieldByName("EMAIL_EMPRESA").AsString(), *server});
    }
    ds->Close();
    transaction->Commit();
  } catch (const std::exception& e) {
    common::ReverterTransacao(transaction.get());
    log.AdicionarErroCritico(e, "TEmailConfiguracao.Create", false);
  }
}

std::optional<SmtpServer> TEmailConfiguracao::CriarSMTP(
    common::TQuorvelLogger& log, const std::string& servidor, int porta, bool autenticacao,
    const std::string& usuario, const std::string& senha, const std::string& ssl,
    const std::string& metodo_ssl) {
  if (Trim(servidor).empty() || porta == 0) {
    log.Adicionar(fmt::format("Servidor de e-mail [{}] em branco ou porta[{}] não informada "
                              "corretamente no cadastro de empresa",
                              servidor, porta),
                  true, TLogLevel::stError);
    return std::nullopt;
  }
  if (autenticacao && (usuario.empty() || senha.empty())) {
    log.Adicionar(fmt::format("Autenticação requirida mas usuário [{}] e/ou senha [{}] em branco "
                              "configurado no cadastro de empresa",
                              usuario, ""),
                  true, TLogLevel::stError);
    return std::nullopt;
  }
  SmtpServer server;
  server.host = Trim(servidor);
  server.port = porta;
  server.authenticate = autenticacao;
  if (autenticacao) {
    server.user = usuario;
    server.password = senha;
  }
  // Exactly "T" turns implicit TLS on; another value leaves it off.
  server.implicit_tls = ssl == "T";
  const std::string metodo = Trim(metodo_ssl);
  // The method name is only logged: it does not change `server`.
  if (server.implicit_tls && !metodo.empty() && metodo != "sslvTLSv1_2")
    log.Adicionar(fmt::format("Servidor de e-mail [{}]: METODO_SSL [{}] usado como TLS 1.2 ou "
                              "superior",
                              server.host, metodo),
                  false, TLogLevel::stDebug);
  if (autenticacao && !server.implicit_tls)
    log.Adicionar(fmt::format("Servidor de e-mail [{}] com autenticação sem SSL: a senha só é "
                              "enviada protegida quando o servidor oferece STARTTLS",
                              server.host),
                  false, TLogLevel::stWarning);
  return server;
}

// The pointer goes into the map and stays valid while this object lives, since map entries do not
// move and none is erased.
const TEmpresaSMTP* TEmailConfiguracao::Servidor(int codigo_empresa) const {
  const auto it = FLista.find(Chave(codigo_empresa));
  return it == FLista.end() ? nullptr : &it->second;
}

void TEmailConfiguracao::Adicionar(int codigo_empresa, TEmpresaSMTP empresa) {
  FLista.insert_or_assign(Chave(codigo_empresa), std::move(empresa));
}

}  // namespace quorvel::processes
