/*
 * Answers the device lists and the scheduler's questions from Firebird. The public methods pick a
 * statement and a row reader, take the mutex (the three unit lists do so inside Units) and let
 * ForEachRow run the statement from connect to commit. Rows are copied into plain structs before
 * the lock is released, so nothing returned depends on the connection. The list methods pass
 * failures on to the caller, while the two yes/no questions log them and answer false.
 * OpenFirmwareDatabase prepares the connection that the class then owns.
 */
#include "firmware/core/device_database.h"

#include <fmt/format.h>

#include <system_error>

#include "common/db/funcoes_comuns_db.h"
#include "common/log/quorvel_logger.h"
#include "platform/firebird/query.h"
#include "platform/firebird/transaction.h"

namespace quorvel::firmware {

namespace fb = platform::firebird;

namespace {

// Without a ".con" file: the alias "GPS" on this machine, with the client library's user.
constexpr const char* kBuiltInConnection =
    "FIB?Server=localhost;DATABASE=GPS;USERID=;PASSWORD=;CHARSET=ISO8859_1";

constexpr const char* kConectadoSql = "SELECT CONECTADO FROM DISPOSITIVOS WHERE CODIGO = :CODIGO";
// Reads the stored ignition as it is, without the 'I' that kUnitsSelect puts in for a unit that is
// not connected; CONECTADO comes along so that IgnicaoDesligada can make that test itself.
constexpr const char* kIgnicaoStatusSql =
    "SELECT STATUS_IGNICAO, CONECTADO FROM DISPOSITIVOS WHERE CODIGO = :CODIGO";
constexpr const char* kEmpresasSql =
    "SELECT CODIGO, APELIDO FROM EMPRESAS WHERE APAGADO = 'F' ORDER BY APELIDO";
constexpr const char* kOperacoesSql =
    "SELECT CODIGO, DESCRICAO FROM OPERACOES WHERE APAGADO = 'F' AND CODIGOEMPRESA = "
    ":CODIGOEMPRESA ORDER BY DESCRICAO";
// The tracking units (live, of a tracking type of technology 1) with their columns; the ignition
// of a unit that is not connected reads 'I'.
constexpr const char* kUnitsSelect =
    "SELECT DISTINCT D.CODIGO, D.NUMERO_SERIE, D.CONECTADO, CASE WHEN D.CONECTADO = 'T' THEN "
    "D.STATUS_IGNICAO ELSE 'I' END AS STATUS_IGNICAO, D.VERSAO_FW, TD.IDENTIFICADOR, "
    "D.VERSAO_FW_KEY FROM DISPOSITIVOS D INNER JOIN TIPOS_DISPOSITIVOS TD ON TD.CODIGO = "
    "D.CODIGOTIPODISPOSITIVO AND TD.RASTREADOR = 'T' AND TD.CODIGOTECNOLOGIA = 1 WHERE "
    "D.APAGADO = 'F' ";
// This and the next two pieces are appended to kUnitsSelect, whose WHERE is already open: each
// must begin with AND and end with a space, or the joined text breaks. Testing with EXISTS adds no
// rows, so a unit with several matches is still listed once.
constexpr const char* kInstalled =
    "AND EXISTS (SELECT 1 FROM VEICULOS_DISPOSITIVOS VD WHERE VD.CODIGODISPOSITIVO = D.CODIGO AND "
    "VD.REMOVIDO = 'F') ";
constexpr const char* kOfCompany =
    "AND EXISTS (SELECT 1 FROM LOTES L WHERE L.CODIGO = D.CODIGOLOTE AND L.CODIGOEMPRESA = "
    ":CODIGOEMPRESA) ";
// Carries its own test for an installation that is not removed, which is why DispositivosOperacao
// leaves kInstalled out.
constexpr const char* kOfOperation =
    "AND EXISTS (SELECT 1 FROM VEICULOS_DISPOSITIVOS VD INNER JOIN GRUPOSCONTROLE_VEICULOS G ON "
    "G.CODIGODISPOSITIVO = VD.CODIGODISPOSITIVO INNER JOIN OPERACOES_TECNOLOGIA OT ON OT.CODIGO = "
    "G.CODIGOOPERACOES WHERE VD.CODIGODISPOSITIVO = D.CODIGO AND VD.REMOVIDO = 'F' AND "
    "OT.CODIGOOPERACOES = :CODIGOOPERACAO) ";
// The order matters beyond display: KeyboardRangeRule judges a unit by the first keyboard among
// such rows, so another ORDER BY could change which units are listed.
constexpr const char* kInstaladosSql =
    "SELECT VD.CODIGODISPOSITIVO, TD.DESCRICAO, TD.IDENTIFICADOR, D.NUMERO_SERIE FROM "
    "VEICULOS_DISPOSITIVOS VD INNER JOIN DISPOSITIVOS D ON D.CODIGO = VD.CODIGODISPOSITIVO AND "
    "D.APAGADO = 'F' INNER JOIN TIPOS_DISPOSITIVOS TD ON TD.CODIGO = D.CODIGOTIPODISPOSITIVO "
    "WHERE VD.REMOVIDO = 'F' AND VD.CODIGOAVLS = :CODIGO ORDER BY VD.CODIGO";

// Runs `sql` (with the integer parameters given) on a read-only transaction of its own and
// hands each row to `row`.
template <typename Row>
void ForEachRow(fb::Database& database, const std::string& sql,
                std::initializer_list<std::pair<const char*, int>> parameters, Row row) {
  // Takes no lock itself; the caller must hold the mutex, because the connection is shared.
  fb::Transaction transaction;
  // Read committed with rec_version sees the last committed version of a row even while another
  // transaction is changing it, and nowait raises an error on a conflict instead of blocking.
  for (const char* p : {"read", "nowait", "rec_version", "read_committed"}) transaction.AddParam(p);
  // Opens the connection on first use or after a loss, before the transaction is tied to it.
  if (!database.Connected()) database.Connect();
  transaction.AddDatabase(database);
  transaction.SetDefaultDatabase(&database);
  transaction.Start();
  try {
    fb::DataSet q(&database, &transaction, sql);
    for (const auto& [name, value] : parameters) q.ParamByName(name).SetInteger(value);
    q.Open();
    for (; !q.Eof(); q.Next()) row(q);
    q.Close();
    transaction.Commit();
  } catch (...) {
    // A rollback can fail as well, for instance when the connection is gone. That second error is
    // dropped so that the throw below passes on the first one, which tells the cause. An exception
    // raised by the row reader takes this path too.
    try {
      if (transaction.InTransaction()) transaction.Rollback();
    } catch (const std::exception&) {
    }
    throw;
  }
}

}  // namespace

// Takes over the connection but only refers to the log, which must outlive this object.
FirmwareDatabase::FirmwareDatabase(std::unique_ptr<fb::Database> database,
                                   common::TQuorvelLogger& log)
    : database_(std::move(database)), log_(log) {}

std::vector<NamedCode> FirmwareDatabase::Empresas() {
  std::vector<NamedCode> rows;
  std::lock_guard lock(mutex_);
  ForEachRow(*database_, kEmpresasSql, {}, [&](fb::DataSet& q) {
    rows.push_back({q.FieldByName("CODIGO").AsInteger(), q.FieldByName("APELIDO").AsString()});
  });
  return rows;
}

std::vector<NamedCode> FirmwareDatabase::Operacoes(std::optional<int> company) {
  std::vector<NamedCode> rows;
  std::lock_guard lock(mutex_);
  ForEachRow(*database_, kOperacoesSql, {{"CODIGOEMPRESA", company.value_or(1)}},
             [&](fb::DataSet& q) {
               rows.push_back(
                   {q.FieldByName("CODIGO").AsInteger(), q.FieldByName("DESCRICAO").AsString()});
             });
  return rows;
}

// Shared body of the three unit lists. The name serves only the log entry, and a null parameter
// means the statement takes none, in which case the value is ignored. It locks the non-recursive
// mutex, so a method that calls it must not hold the lock already.
std::vector<UnitRow> FirmwareDatabase::Units(const char* name, const std::string& sql,
                                             const char* parameter, int value) {
  std::vector<UnitRow> rows;
  std::lock_guard lock(mutex_);
  const auto read = [&](fb::DataSet& q) {
    UnitRow r;
    r.codigo = q.FieldByName("CODIGO").AsInteger();
    r.numero_serie = q.FieldByName("NUMERO_SERIE").AsString();
    r.conectado = q.FieldByName("CONECTADO").AsString();
    r.status_ignicao = q.FieldByName("STATUS_IGNICAO").AsString();
    r.versao_fw = q.FieldByName("VERSAO_FW").AsString();
    r.identificador = q.FieldByName("IDENTIFICADOR").AsString();
    r.versao_fw_key = q.FieldByName("VERSAO_FW_KEY").AsString();
    rows.push_back(std::move(r));
  };
  try {
    if (parameter)
      ForEachRow(*database_, sql, {{parameter, value}}, read);
    else
      ForEachRow(*database_, sql, {}, read);
  } catch (const std::exception& e) {
    // Logged here under the list's name and then raised again, so the caller sees the failure
    // instead of a short or empty list.
    log_.AdicionarErroCritico(e, name, false);
    throw;
  }
  return rows;
}

std::vector<UnitRow> FirmwareDatabase::TodosDispositivos() {
  // The numbers in ORDER BY are column positions in kUnitsSelect: 2 is the serial number and 4 the
  // ignition after its CASE. Adding or moving a column there changes the sorting of the lists.
  return Units("TodosDispositivos",
               std::string(kUnitsSelect) + kInstalled + "ORDER BY 2, 4", nullptr, 0);
}

std::vector<UnitRow> FirmwareDatabase::Dispositivos(int company) {
  return Units("Dispositivos",
               std::string(kUnitsSelect) + kInstalled + kOfCompany + "ORDER BY 2",
               "CODIGOEMPRESA", company);
}

std::vector<UnitRow> FirmwareDatabase::DispositivosOperacao(int operation) {
  return Units("DispositivosOperacao", std::string(kUnitsSelect) + kOfOperation + "ORDER BY 2",
               "CODIGOOPERACAO", operation);
}

std::vector<InstalledRow> FirmwareDatabase::DispositivosInstaladosAVL(int unit) {
  std::vector<InstalledRow> rows;
  std::lock_guard lock(mutex_);
  ForEachRow(*database_, kInstaladosSql, {{"CODIGO", unit}}, [&](fb::DataSet& q) {
    rows.push_back({q.FieldByName("CODIGODISPOSITIVO").AsInteger(),
                    q.FieldByName("DESCRICAO").AsString(), q.FieldByName("IDENTIFICADOR").AsString(),
                    q.FieldByName("NUMERO_SERIE").AsString()});
  });
  return rows;
}

bool FirmwareDatabase::Conectado(int code) {
  // Stays false when no row has this code, so an unknown device counts as not connected.
  bool connected = false;
  std::lock_guard lock(mutex_);
  try {
    ForEachRow(*database_, kConectadoSql, {{"CODIGO", code}}, [&](fb::DataSet& q) {
      connected = q.FieldByName("CONECTADO").AsString() == "T";
    });
  } catch (const std::exception& e) {
    log_.AdicionarErroCritico(e, fmt::format("Conectado [{}]", code), false);
    return false;
  }
  return connected;
}

bool FirmwareDatabase::IgnicaoDesligada(int code) {
  bool off = false;
  std::lock_guard lock(mutex_);
  try {
    ForEachRow(*database_, kIgnicaoStatusSql, {{"CODIGO", code}}, [&](fb::DataSet& q) {
      // Both columns must agree: a unit that lost its connection with 'D' stored is not reported
      // as off, since that status may be out of date.
      off = q.FieldByName("CONECTADO").AsString() == "T" &&
            q.FieldByName("STATUS_IGNICAO").AsString() == "D";
    });
  } catch (const std::exception& e) {
    log_.AdicionarErroCritico(e, fmt::format("IgnicaoStatus [{}]", code), false);
    return false;
  }
  return off;
}

std::unique_ptr<fb::Database> OpenFirmwareDatabase(const std::filesystem::path& connection_file,
                                                   common::TQuorvelLogger& log) {
  auto database = std::make_unique<fb::Database>();
  auto& s = database->Settings();
  s.sql_dialect = 3;
  database->SetAutoReconnect(true);
  // With an error code, exists reports a path it cannot examine as false instead of throwing, so
  // such a path also leads to the built-in text.
  std::error_code ignored;
  const std::string text = std::filesystem::exists(connection_file, ignored)
                               ? common::ReadConnectionFile(connection_file, &log)
                               : std::string(kBuiltInConnection);
  common::IdentificarBD(text, &log, *database);
  return database;
}

}  // namespace quorvel::firmware
