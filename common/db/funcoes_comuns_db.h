#pragma once
// The single way the programs open their database from the connection-string file, give each
// worker thread its own database object and transaction, and create, reuse and close statements.
// The unit state (default database, transaction time-out, logger) is set once at start-up by
// SetarDataBaseDefault, before any worker exists.
#include <exception>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "platform/clock/clock.h"
#include "platform/firebird/database.h"
#include "platform/firebird/query.h"
#include "platform/firebird/transaction.h"

namespace quorvel::common {

class TQuorvelLogger;

using platform::firebird::Database;
using platform::firebird::DataSet;
using platform::firebird::Query;
using platform::firebird::Transaction;

// Reads the connection-string file whole, lines joined by CR LF. The file holds a password: when
// group or others may read it, a warning goes to the log (when one is given).
std::string ReadConnectionFile(const std::filesystem::path& file, TQuorvelLogger* log);

// The role used when the connection text has ";ROLE" with no name after it; empty means none.
// A setting of the program, not a name built into the code.
void SetDefaultRoleName(const std::string& role);
// The role the programs set for that case when they start.
inline constexpr const char* kUnnamedRole = "tedus";
std::string DefaultRoleName();

// Configures `database` from the connection text and connects it, with three log lines. Never
// raises: a bad text or an unreachable server leaves it disconnected with a critical log line.
// The password is never logged.
void IdentificarBD(const std::string& texto_conexao, TQuorvelLogger* log, Database& database);

void SetarDataBaseDefault(Database* database, int timeout_segundos, TQuorvelLogger* log,
                          platform::Clock& clock = platform::RealClock());
Database* DataBaseDefault();

// A copy of the default database for one thread, not connected (it connects on first use).
std::unique_ptr<Database> CriarDatabase();

// A new transaction ("write", "nowait", "rec_version", "read_committed"; rolled back after the
// unit's time-out of idleness) named "cnx_<nome>_<counter>", for `database` or the default one.
std::unique_ptr<Transaction> CriarConexao(const std::string& nome, Database* database = nullptr);

// Rolls back the transaction when one is given and it is active.
void ReverterTransacao(Transaction* transacao);

std::unique_ptr<DataSet> NovoDataSet(Transaction& transacao, const std::string& sql);
void NovoDataSet(std::unique_ptr<DataSet>& variavel, Transaction& transacao, const std::string& sql);
// A data set opened with its parameters set by name: the i-th parameter of the statement gets
// the value `Valores`[i] under the name `Nomes`[i]. Both lists must have one entry per parameter.
// A failure is logged with the SQL text and the step reached, then raised again.
std::unique_ptr<DataSet> NovoDataSet(Transaction& Transacao, const std::string& SQL,
                                     const std::vector<std::string>& Nomes,
                                     const std::vector<platform::firebird::Value>& Valores);
std::unique_ptr<Query> NovoComandoQuery(Transaction& transacao, const std::string& sql);
void NovoComandoQuery(std::unique_ptr<Query>& variavel, Transaction& transacao,
                      const std::string& sql);

// Close, and with `liberar` free and empty the variable. Errors are logged, never raised; on an
// error the variable is emptied and its component freed.
void LimparQuery(std::unique_ptr<DataSet>& variavel, bool liberar);
void LimparQuery(std::unique_ptr<Query>& variavel, bool liberar);

// True for a database error or an out-of-memory error: the worker loops end on these.
bool ExcecaoFinalizaThread(const std::exception& e);
bool ExcecaoFinalizaThread(const std::exception_ptr& e);

// Forgets the unit state (tests that set several defaults in one process).
void ResetDatabaseUnitForTests();

}  // namespace quorvel::common
