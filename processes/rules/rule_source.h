#pragma once
// What the rule controller reads from the database, as plain rows. The Firebird implementation
// runs every read in the rules transaction: a read starts it only when none is active and then
// commits what it started; Begin/Commit/Rollback let a caller hold one transaction across reads.
// Reads raise the database layer's errors.
#include <optional>
#include <string>
#include <vector>

#include "common/geo/g_polygon.h"
#include "processes/rules/rule_model.h"

namespace quorvel::processes {

using common::GPolygon;

struct OperationRow {
  int Codigo = 0;
  std::string Descricao;
  int CodigoEmpresa = 0;
  bool Apagado = false;
};

struct VehicleRow {
  std::string Identificador;
  std::string NumeroSerie;
  int CodigoVeiculo = 0;
  int CodigoDispositivo = 0;
  int CodigoVisor = 0;
  int CodigoGrupoControle = 0;
  int CodigoAlarmes = 0;
  TDateTime DataHora;
  int Latitude = 0;   // micro-degrees
  int Longitude = 0;  // micro-degrees
  bool Macro2 = false;
  std::string Placa;
};

struct AlertCommand {
  int Codigo = 0;
  std::string Parametros;
};

// The result of a reference procedure: inside when the count or code is above 0.
struct ReferenceAnswer {
  int Total = 0;
  std::string Descricao;
};

enum class ReferenceKind { kOperacao, kTipo, kFixa, kColaborador, kEncontro };

struct ItineraryQuery {
  int Latitude = 0, Longitude = 0, Distancia = 0;  // micro-degrees, metres
  std::string OS;
  int CodigoVeiculo = 0;
  std::string Matricula;
  TDateTime DataExecucao;
};

struct SectorCompletion {
  std::string Cumprido;  // "T", "F" or "" for NULL
  int Total = 0;
  int TotalVeiculos = 0;
  int CodigoSetoresCumprimento = 0;
};

class RuleSource {
 public:
  virtual ~RuleSource() = default;

  // True when this call started the transaction.
  virtual bool Begin() = 0;
  virtual void Commit() = 0;
  virtual void Rollback() = 0;
  virtual bool InTransaction() const = 0;

  virtual std::vector<OperationRow> Operations() = 0;
  virtual std::optional<OperationRow> Operation(int codigo) = 0;
  virtual std::vector<int> Fences() = 0;
  virtual std::vector<int> OperationFences(int operacao) = 0;
  virtual std::vector<VehicleRow> OperationVehicles(int operacao) = 0;
  // Each row with its periods, entities and relation events as its flags ask.
  virtual std::vector<ConfigRow> OperationConfigs(int operacao) = 0;
  virtual std::vector<GPolygon> FenceAreas(int cerca) = 0;
  virtual std::vector<GPolygon> SectorAreas(int setor) = 0;
  virtual std::optional<AlertCommand> DriverAlertCommand() = 0;
  virtual int CompanyOfVehicle(int veiculo) = 0;  // -1 when the vehicle does not exist

  virtual ReferenceAnswer Reference(ReferenceKind kind, int latitude, int longitude, int codigo,
                                    const std::string& matricula) = 0;
  virtual int ItineraryPoints(const ItineraryQuery& query) = 0;
  // The sector by the micro-area key when one is given, else by the vehicle's executions.
  virtual std::optional<int> ActiveSector(int veiculo, const std::string& micro_area,
                                          TDateTime data_hora) = 0;
  virtual std::vector<GLatLng> History(int veiculo, int dispositivo, TDateTime inicio,
                                       TDateTime fim) = 0;
  virtual std::optional<SectorCompletion> Completion(int veiculo, TDateTime data_hora) = 0;
};

}  // namespace quorvel::processes
