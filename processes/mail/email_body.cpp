/*
 * Builds the body of an alarm mail as a list of HTML text pieces: a two-column table of the
 * alarm's data and, below it, a map link made from its coordinates. MontarHTML does the work, with
 * EscaparHtml applied to the texts it is given and GrauTexto to the two coordinates. No state is
 * kept between calls.
 */
#include "processes/mail/email_body.h"

#include <fmt/format.h>

namespace quorvel::processes {

std::string EscaparHtml(const std::string& texto) {
  std::string out;
  out.reserve(texto.size());
  for (char c : texto) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

std::string GrauTexto(double graus) { return fmt::format("{}", graus); }

std::vector<std::string> MontarHTML(const TNovoAlarme& alarme, const std::string& base_mapa) {
  std::vector<std::string> l = {"<html>", "<head>", "</head>", "<body>",
                                "<font face=\"Arial\" size =2>", "<br>",
                                "<table border = 1 width =500>", "<tr>"};
  // Closes the current row and opens the next, so the table must start with an open "<tr>" and the
  // last row must be closed by hand without this lambda.
  auto row_end = [&l] {
    l.insert(l.end(), {"</td>", "</tr>", "<tr>"});
  };
  auto label_row = [&](const char* label, const std::string& value) {
    l.insert(l.end(), {"<td align = \"center\">", "<b>", label, "</b>", "</td>", "<td>",
                       EscaparHtml(value)});
    row_end();
  };
  const auto p = alarme.DataHora.ToParts();
  label_row("\tOperação:", alarme.Operacao);
  label_row("\tDescrição do Alarme:", alarme.DescricaoAlarme);
  label_row("\tDataHora:", fmt::format("{:02d}/{:02d}/{:04d} {:02d}:{:02d}:{:02d}", p.day, p.month,
                                       p.year, p.hour, p.minute, p.second));
  l.insert(l.end(), {"<td bgcolor=\"#DDDDDD\" align=\"center\" colspan=2>", "<b>", "\tVeículo",
                     "</b>"});
  row_end();
  label_row("\tPlaca:", alarme.Placa);
  label_row("\tIdentificador:", alarme.Identificador);
  // The link skips label_row, which would escape its tags. Lat and Lng are in millionths of a
  // degree: -23550000 becomes -23.55.
  const std::string link =
      fmt::format("<a href=\"{}/maps?q={},{}&hl=pt-BR&z=17\"> Local Alarme </a>",
                  EscaparHtml(base_mapa), GrauTexto(alarme.Lat / 1000000.0),
                  GrauTexto(alarme.Lng / 1000000.0));
  l.insert(l.end(), {"<td align=\"center\" colspan=2>", "<b>", link, "</b>", "</td>", "</tr>",
                     "</table>", "</font>", "</body>", "</html>"});
  return l;
}

}  // namespace quorvel::processes
