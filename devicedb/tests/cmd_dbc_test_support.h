#pragma once
// Test support for the batching sender: a sender that counts its passes, a command, and the
// codes of a batch body.
#include <atomic>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "devicedb/requests/cmd_dbc_sender.h"

namespace quorvel::devicedb::test {

class PassCountingSender : public TProcessarCMD_DBC {
 public:
  using TProcessarCMD_DBC::TProcessarCMD_DBC;
  ~PassCountingSender() override {
    Finalizar();
    Join();
  }
  std::atomic<int> passes{0};

 protected:
  void AposProcessar() override { ++passes; }
};

inline TProcessarCMD::TComandoDispositivo MakeCommand(int codigo, const std::string& serie = "S") {
  TProcessarCMD::TComandoDispositivo c;
  c.Codigo = codigo;
  c.NumeroSerie = serie;
  c.Status = "P";
  return c;
}

// The "Codigo" of each item under `key`.
inline std::vector<int> Codes(const std::string& body, const char* key = "Lista") {
  const auto parsed = nlohmann::json::parse(body);
  std::vector<int> codes;
  for (const auto& item : parsed.at(key)) codes.push_back(item.at("Codigo"));
  return codes;
}

}  // namespace quorvel::devicedb::test
