#pragma once
// The connection-file text and the connections this server makes from it: the main database and,
// for every worker and look-up, transactions named "cnx_<name>_<counter>" with the programs'
// transaction parameters and an idle time-out that rolls back.
#include <memory>
#include <string>

#include "common/log/quorvel_logger.h"
#include "platform/clock/clock.h"
#include "platform/firebird/database.h"
#include "platform/firebird/transaction.h"

namespace quorvel::devicedb {

namespace fb = platform::firebird;

// "FIB?Server=<host>;DATABASE=<path>;USERID=<user>;PASSWORD=<password>;CHARSET=...;ROLE=<role>"
// Markers are found case-insensitively; values keep their case. ROLE is optional.
struct TextoConexao {
  std::string servidor;
  std::string caminho;  // trimmed
  std::string usuario;
  std::string senha;
  std::string role;
  bool valido = false;  // every required marker was found

  std::string NomeBanco() const { return servidor + ":" + caminho; }
};
TextoConexao LerTextoConexao(const std::string& texto);

// Configures `db` from the text and connects. Logs "Conectado em ...", then "Conexão FIB em ...
// Ok" or the critical line "Conexão FIB com problemas em ..."; never logs the password, never
// raises. Returns whether the database is connected.
bool IdentificarBD(const std::string& texto, common::TQuorvelLogger& log, fb::Database& db);

// A new transaction on `db`: write, nowait, rec_version, read_committed; rolled back after
// `timeout_s` seconds idle (none when 0).
std::unique_ptr<fb::Transaction> CriarConexao(const std::string& nome, fb::Database& db,
                                              int timeout_s,
                                              platform::Clock& clock = platform::RealClock());

// Rolls back when given and active; errors are ignored.
void ReverterTransacao(fb::Transaction* transacao);

}  // namespace quorvel::devicedb
