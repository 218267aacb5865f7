/*
 * Checks that ComandoArvoreMacros builds one complete "296" command from a table with a row per
 * parameter. Columns repeated on both rows give the command's own fields, the parameter columns
 * become a block of lines per row, and the device data passed beside the table fills the rest.
 */
#include "keyboard/terminal/macro_tree.h"

#include <gtest/gtest.h>

#include "common/broker/latin1.h"
#include "keyboard/bytes/byte_utils.h"

namespace quorvel::keyboard {
namespace {

// Both rows carry the same command columns and differ only in rounding, size, type and fixed
// value, so a swapped or dropped row changes the expected text.
const char* kCommandRows =
    R"(<?xml version="1.0" standalone="yes"?><DATAPACKET Version="2.0"><METADATA><FIELDS>)"
    R"(<FIELD attrname="CODIGOCOMANDO" fieldtype="i4"/><FIELD attrname="DESCRICAO" fieldtype="string" WIDTH="6"/>)"
    R"(<FIELD attrname="IDENTIFICADOR" fieldtype="string" WIDTH="3"/><FIELD attrname="TIMEOUT_RECONEXAO" fieldtype="string" WIDTH="8"/>)"
    R"(<FIELD attrname="ARREDONDAMENTO" fieldtype="string" WIDTH="1"/><FIELD attrname="ESCALA" fieldtype="string" WIDTH="1"/>)"
    R"(<FIELD attrname="TAMANHOBYTES" fieldtype="i4"/><FIELD attrname="TIPO_CAMPO" fieldtype="string" WIDTH="1"/>)"
    R"(<FIELD attrname="VALORFIXO" fieldtype="string" WIDTH="1"/></FIELDS><PARAMS/></METADATA><ROWDATA>)"
    R"(<ROW CODIGOCOMANDO="1" DESCRICAO="Arvore" IDENTIFICADOR="296" TIMEOUT_RECONEXAO="00:10:00" ARREDONDAMENTO="T" ESCALA="1" TAMANHOBYTES="2" TIPO_CAMPO="W" VALORFIXO="5"/>)"
    R"(<ROW CODIGOCOMANDO="1" DESCRICAO="Arvore" IDENTIFICADOR="296" TIMEOUT_RECONEXAO="00:10:00" ARREDONDAMENTO="P" ESCALA="1" TAMANHOBYTES="1" TIPO_CAMPO="B" VALORFIXO="7"/>)"
    R"(</ROWDATA></DATAPACKET>)";

TEST(MacroTree, CommandFromTwoParameterRows) {
  const ClientDataSet rows = ClientDataSet::FromXml(kCommandRows);
  // The 42 is expected in both CodigoDispositivo and CodigoAVL.
  const auto command = ComandoArvoreMacros(&rows, {42, 7, "KB1"}, "T1");
  EXPECT_EQ(command->Parametros,
            "TempoTimeout=00:00\rTotalParametros=2\r"
            "ESCALA=1\rARREDONDAMENTO=T\rTAMANHOBYTES=2\rTIPO_CAMPO=W\rVALOR=5\r"
            "ESCALA=1\rARREDONDAMENTO=P\rTAMANHOBYTES=1\rTIPO_CAMPO=B\rVALOR=7\r");
  std::string data;
  // The information is bytes carried as text, so it is turned back into bytes before the hex
  // comparison; a failed conversion would leave nothing worth comparing.
  ASSERT_TRUE(common::TextToBytes(command->InformacaoAdicional, data));
  EXPECT_EQ(StringParaHexa(data), "00000001120000");
  EXPECT_EQ(command->IdentificadorComando, "296");
  EXPECT_EQ(command->Descricao, "Arvore");
  EXPECT_EQ(command->CodigoDispositivo, 42);
  EXPECT_EQ(command->CodigoAVL, 42);
  EXPECT_EQ(command->NumeroSerie, "KB1");
  EXPECT_EQ(command->Status, "P");
  EXPECT_EQ(command->RespostaComando, "EMC");
  EXPECT_EQ(command->Resultado, "T1");
  EXPECT_EQ(command->TunelOrigem, "10");
  // The time-out is a fraction of a day: 00:10:00 is 600 of 86400 seconds, about 0.00694.
  EXPECT_DOUBLE_EQ(command->DataHoraTimeOut.Value(), 600.0 / 86400.0);
}

}  // namespace
}  // namespace quorvel::keyboard
