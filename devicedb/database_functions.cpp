/*
 * Cuts a semicolon-separated connection text into its parts, connects a Firebird database with
 * them and makes the named transactions that run on it. A marker missing from the text is reported
 * through valido, and IdentificarBD raises on that inside its own try block, so a bad text and a
 * refused connection end in the same critical log line and the same false result. Transaction
 * names take their number from one counter shared by the whole process.
 */
#include "devicedb/database_functions.h"

#include <fmt/format.h>

#include "platform/firebird/error.h"

#include <algorithm>
#include <atomic>
#include <cctype>

namespace quorvel::devicedb {
namespace {

std::string Upper(std::string text) {
  // The unsigned char parameter matters: std::toupper is undefined for the negative values that
  // bytes above 127 have in a signed char.
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return text;
}

std::string Trim(const std::string& text) {
  const auto first = text.find_first_not_of(" \t\r\n");
  if (first == std::string::npos) return {};
  const auto last = text.find_last_not_of(" \t\r\n");
  return text.substr(first, last - first + 1);
}

// The value after `marker` up to the next ';' or line end.
std::string ValueAfter(const std::string& text, const std::string& upper, const std::string& marker,
                       bool& found) {
  // The search runs on the upper-cased copy but cuts from the original, which works because Upper
  // changes bytes in place and keeps offsets equal.
  const auto at = upper.find(marker);
  if (at == std::string::npos) {
    found = false;
    return {};
  }
  // For "FIB?Server=h1;DATABASE=..." the marker is 11 characters long at 0, so start is 11, the
  // ';' is at 13 and the value is the two characters "h1".
  const auto start = at + marker.size();
  const auto end = text.find_first_of(";\r\n", start);
  return text.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

std::atomic<int> g_contador_conexoes{0};

}  // namespace

TextoConexao LerTextoConexao(const std::string& texto) {
  TextoConexao result;
  const std::string upper = Upper(texto);
  // ValueAfter only ever clears this flag, so one missing marker among the four required ones is
  // enough to make the text invalid. ROLE gets a flag of its own for that reason.
  bool found = true;
  result.servidor = Trim(ValueAfter(texto, upper, "FIB?SERVER=", found));
  result.caminho = Trim(ValueAfter(texto, upper, ";DATABASE=", found));
  result.usuario = ValueAfter(texto, upper, ";USERID=", found);
  result.senha = ValueAfter(texto, upper, ";PASSWORD=", found);
  bool has_role = true;
  result.role = Trim(ValueAfter(texto, upper, ";ROLE=", has_role));
  result.valido = found && !result.caminho.empty();
  return result;
}

bool IdentificarBD(const std::string& texto, common::TQuorvelLogger& log, fb::Database& db) {
  const TextoConexao conexao = LerTextoConexao(texto);
  try {
    log.AdicionarFmt(true, common::TLogLevel::stError, "Conectado em Server={};Database= {}",
                     conexao.servidor, conexao.caminho);
    if (!conexao.valido) throw fb::DatabaseError("connection text without server or database");
    auto& settings = db.Settings();
    settings.database_name = conexao.NomeBanco();
    settings.user_name = conexao.usuario;
    settings.password = conexao.senha;
    settings.role_name = conexao.role;
    db.Connect();
    log.AdicionarFmt(true, common::TLogLevel::stError,
                     "Conexão FIB em {} - Usuário [{}] Role [{}]....... Ok", conexao.NomeBanco(),
                     conexao.usuario, conexao.role);
    return true;
  } catch (const std::exception& e) {
    log.AdicionarErroCritico(
        e,
        fmt::format("Conexão FIB com problemas em {} - Usuário [{}] Role [{}]", conexao.NomeBanco(),
                    conexao.usuario, conexao.role),
        true);
    return false;
  }
}

std::unique_ptr<fb::Transaction> CriarConexao(const std::string& nome, fb::Database& db,
                                              int timeout_s, platform::Clock& clock) {
  auto transacao = std::make_unique<fb::Transaction>(clock);
  for (const char* param : {"write", "nowait", "rec_version", "read_committed"})
    transacao->AddParam(param);
  // A value of 30 becomes 30000 ms; zero or a negative value sets no time-out.
  if (timeout_s > 0)
    transacao->SetTimeout(platform::Milliseconds(timeout_s * 1000), fb::TimeoutAction::Rollback);
  // The first transaction for "x" is "cnx_x_001"; three digits are a minimum, so number 1000
  // prints in full.
  transacao->SetName(fmt::format("cnx_{}_{:03}", nome, ++g_contador_conexoes));
  transacao->AddDatabase(db);
  transacao->SetDefaultDatabase(&db);
  return transacao;
}

void ReverterTransacao(fb::Transaction* transacao) {
  if (transacao == nullptr) return;
  try {
    if (transacao->InTransaction()) transacao->Rollback();
  } catch (...) {
    // The transaction is gone either way.
  }
}

}  // namespace quorvel::devicedb
