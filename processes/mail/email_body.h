#pragma once
// The alarm e-mail's HTML body, one line per item, every value HTML-escaped.
#include <string>
#include <vector>

#include "processes/frame/worker_roles.h"

namespace quorvel::processes {

// The five characters that HTML gives a meaning escaped; everything else as it is.
std::string EscaparHtml(const std::string& texto);

// "-23.55": the shortest form that reads back the same, always with a decimal point.
std::string GrauTexto(double graus);

// `base_mapa` is the web map service's address, without a trailing slash.
std::vector<std::string> MontarHTML(const TNovoAlarme& alarme, const std::string& base_mapa);

}  // namespace quorvel::processes
