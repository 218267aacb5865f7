#pragma once
// Writes the points of one accepted history batch: a history row per point with its readings,
// card reads, temperature sensors, events and distance inconformities, while the cached vehicle
// carries the running values (position, odometer, engine hours, tape measure, consumption,
// collection state) from point to point. The points handed on to the bus-fleet sender get the
// same values filled in.
//
// Runs on a history worker's thread inside its open transaction. A database error is raised to
// the caller, which rolls the batch back.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "common/log/quorvel_logger.h"
#include "contracts/generated/Tarnwell_Intf.h"
#include "history/storage/history_vehicle.h"
#include "platform/firebird/database.h"
#include "platform/firebird/query.h"
#include "platform/firebird/transaction.h"

namespace quorvel::history {

// Points between two commit-retainings of a long batch.
inline constexpr int kPointsPerCommitRetaining = 500;

class PointStorage {
 public:
  using THistoricoRastreamento = contracts::Tarnwell_Intf::THistoricoRastreamento;

  PointStorage(platform::firebird::Database* database, platform::firebird::Transaction& transaction,
               common::TQuorvelLogger& log);
  ~PointStorage();

  // Prepares the statements (once; later calls do nothing).
  void Prepare();
  // Closes them and clears their parameters.
  void Close();

  // Stores the batch's points for `vehicle`. Points dated at or after `limit` are not stored but
  // use up their key. `km_cut` is the inconformity distance in metres. Stops between points once
  // `stopped` answers true.
  void Store(TVeiculoBaixaHistoricoLog& vehicle, THistoricoRastreamento& batch,
             platform::TDateTime limit, int32_t km_cut, const std::function<bool()>& stopped);

  // Called after each commit-retaining with the number of points done (tests, benchmarks).
  std::function<void(int)> on_commit_retaining;

 private:
  void Info(int64_t key, const std::string& identifier, double value,
            const int32_t* unit = nullptr);

  platform::firebird::Database* database_;
  platform::firebird::Transaction& transaction_;
  common::TQuorvelLogger& log_;
  std::unique_ptr<platform::firebird::Query> keys_;
  std::unique_ptr<platform::firebird::Query> historico_;
  std::unique_ptr<platform::firebird::Query> evento_;
  std::unique_ptr<platform::firebird::Query> temperatura_;
  std::unique_ptr<platform::firebird::Query> rfid_;
  std::unique_ptr<platform::firebird::Query> info_;
  std::unique_ptr<platform::firebird::Query> inconformidade_;
};

// Geodesic distance in metres between two positions in micro-degrees.
double DistanceMetres(int32_t latitude1, int32_t longitude1, int32_t latitude2, int32_t longitude2);

}  // namespace quorvel::history
