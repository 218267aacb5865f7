/*
 * Turns one ini section into the plain structs that a broker connection is built from. The
 * connection part takes its values as read, while the numeric transport bounds pass through one
 * filter that replaces unusable numbers with the defaults of BrokerOptions. ReadBrokerSettings
 * joins both parts and adds the log level; no state is kept between calls.
 */
#include "common/broker/broker_settings.h"

#include <algorithm>

#include "common/config/common_functions.h"
#include "platform/ini/ini_file.h"

namespace quorvel::common {

TConfigServidoresStomp ReadBrokerConnection(const platform::IniFile& ini,
                                            std::string_view default_identifier,
                                            std::string_view application, int wait_ms) {
  TConfigServidoresStomp config;
  config.IdentificadorDestinatario =
      ini.ReadString(kActiveMQSection, "Identificador", default_identifier);
  config.Ip = ini.ReadString(kActiveMQSection, "IP", "127.0.0.1");
  config.Porta = ini.ReadInteger(kActiveMQSection, "Porta", 61613);
  config.Aplicacao = std::string(application);
  config.TempoEspera = wait_ms;
  return config;
}

BrokerOptions ReadBrokerOptions(const platform::IniFile& ini) {
  // Fields without a key here, such as send_batch and receipt_wait_ms, keep their struct defaults.
  BrokerOptions options;
  options.user = ini.ReadString(kActiveMQSection, "Usuario", "");
  // A password without a user is ignored, since an empty user means no login.
  if (!options.user.empty()) options.password = ini.ReadString(kActiveMQSection, "Senha", "");
  // Zero and negative values fall back too, so a bound can't be switched off from the file. The
  // fallback passes through int and must fit in one.
  auto positive = [&](std::string_view key, size_t fallback) {
    const int value = ini.ReadInteger(kActiveMQSection, key, static_cast<int>(fallback));
    return value > 0 ? static_cast<size_t>(value) : fallback;
  };
  options.max_message_size = positive("TamanhoMaximoMensagem", options.max_message_size);
  options.max_queue_length = positive("TamanhoMaximoFila", options.max_queue_length);
  options.max_request_threads = positive("MaximoThreadsProcessamento", options.max_request_threads);
  // The spool lies beside the settings file, in the program's folder, named after the program.
  options.spool_file = (ini.FileName().parent_path() / ini.FileName().stem()).string() + ".spool";
  // The key counts mebibytes: the default 268435456 bytes is offered as 256, then multiplied back
  // in size_t.
  options.spool_max_bytes =
      positive("TamanhoMaximoSpoolMB", options.spool_max_bytes / (1024 * 1024)) * 1024 * 1024;
  options.duplicate_window = positive("DuplicateWindow", options.duplicate_window);
  options.task_stop_after_s = static_cast<int>(
      positive("TempoMaximoTarefa", static_cast<size_t>(options.task_stop_after_s)));
  // Forgetting never comes before stopping: with TempoMaximoTarefa at 20 and the other key
  // missing, max(20, 15) gives 20.
  options.task_forget_after_s =
      std::max(options.task_stop_after_s,
               static_cast<int>(positive("TempoEsquecerTarefa",
                                         static_cast<size_t>(options.task_forget_after_s))));
  return options;
}

BrokerSettings ReadBrokerSettings(const platform::IniFile& ini, std::string_view default_identifier,
                                  std::string_view application, int wait_ms,
                                  std::string_view level_key) {
  BrokerSettings settings;
  settings.connection = ReadBrokerConnection(ini, default_identifier, application, wait_ms);
  settings.options = ReadBrokerOptions(ini);
  settings.log_level = LeitorNivelLog(ini.ReadString(kActiveMQSection, level_key, "stDebug"));
  return settings;
}

}  // namespace quorvel::common
