/*
 * Builds the text keys for a replica's address and moves the replica list between the settings
 * file and memory. Reading skips unusable entries, and writing numbers the remaining ones from 0
 * without gaps. Only name, host and port are stored; the two flags exist in memory alone.
 */
#include "tunnel/replication/replica_config.h"

#include <algorithm>

#include <fmt/format.h>

namespace quorvel::tunnel {

std::string NomeReplicacao(const std::string& host, int port) {
  return fmt::format("{}_{:>5}", host, port);
}

std::string DuplicateKey(const std::string& host, int port) {
  // Port 80 gives "h_00080" and -5 gives "h_-00005". The port is widened before the sign change
  // because the lowest int has no positive counterpart.
  return port < 0 ? fmt::format("{}_-{:05}", host, -static_cast<int64_t>(port))
                  : fmt::format("{}_{:05}", host, port);
}

std::vector<TConfigServidores> ReadReplicaServers(const platform::IniFile& ini) {
  std::vector<TConfigServidores> servers;
  const int total = ini.ReadInteger(kReplicationSection, "TOTAL", 0);
  for (int n = 0; n < total; ++n) {
    const int port = ini.ReadInteger(kReplicationSection, fmt::format("PORTA_{}", n), 0);
    // A skipped entry does not end the loop. With TOTAL 3 and PORTA_1 at 0, indexes 0 and 2 are
    // read, and the second keeps its default name "Servidor_2".
    if (port <= 0) continue;
    std::string host = ini.ReadString(kReplicationSection, fmt::format("HOST_{}", n), "");
    if (host.empty()) continue;
    TConfigServidores server;
    server.Nome = ini.ReadString(kReplicationSection, fmt::format("NOME_{}", n),
                                 fmt::format("Servidor_{}", n));
    server.Host = std::move(host);
    server.Port = port;
    // Entries from the file count as already applied, so the editor refuses to edit them and
    // EnsureWriters connects them.
    server.Confirmado = true;
    servers.push_back(std::move(server));
  }
  return servers;
}

void WriteReplicaServers(platform::IniFile& ini, const std::vector<TConfigServidores>& servers) {
  // Read before TOTAL is overwritten, since it tells how many old keys may remain. Going from 5
  // servers to 3 rewrites indexes 0 to 2 and deletes 3 and 4.
  const int old_total = ini.ReadInteger(kReplicationSection, "TOTAL", -1);
  const int total = static_cast<int>(servers.size());
  ini.WriteInteger(kReplicationSection, "TOTAL", total);
  for (int n = 0; n < std::max(old_total, total); ++n) {
    const std::string nome = fmt::format("NOME_{}", n);
    const std::string host = fmt::format("HOST_{}", n);
    const std::string porta = fmt::format("PORTA_{}", n);
    if (n < total) {
      ini.WriteString(kReplicationSection, nome, servers[n].Nome);
      ini.WriteString(kReplicationSection, host, servers[n].Host);
      ini.WriteInteger(kReplicationSection, porta, servers[n].Port);
    } else {
      ini.DeleteKey(kReplicationSection, nome);
      ini.DeleteKey(kReplicationSection, host);
      ini.DeleteKey(kReplicationSection, porta);
    }
  }
}

}  // namespace quorvel::tunnel
