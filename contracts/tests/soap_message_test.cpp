// The SOAP message of the declared web services, driven by the generic proxy over a channel that
// answers with a canned envelope: the call attributes that shape the request, the value forms
// the options choose, the answer read back, and a Fault inside an answer.
#include <gtest/gtest.h>

#include <string>

#include "contracts/generated/NewLibrary_Intf.h"
#include "contracts/generated/ServidorDobrel_Intf.h"
#include "contracts/runtime/registration.h"
#include "contracts/soap/soap_message.h"
#include "contracts/tests/contract_test_support.h"

namespace quorvel::contracts {
namespace {

namespace nl = NewLibrary_Intf;

// Goes into the endpoint below and comes back in two places of the request: the xmlns of the
// operation element and the SOAPAction value.
const char* const kNamespace = "http://tempuri.org/";

// The body is inserted as it stands, without escaping, so callers pass finished XML.
std::string Envelope(const std::string& body) {
  return "<?xml version=\"1.0\"?><soap:Envelope xmlns:soap=\"http://schemas.xmlsoap.org/soap/envelope/\">"
         "<soap:Body>" + body + "</soap:Body></soap:Envelope>";
}

// Keeps what would go over the wire and answers with `answer`.
class CannedChannel final : public SoapChannel {
 public:
  // Holds the message by reference, so each test declares the message before the channel and it
  // outlives the channel.
  explicit CannedChannel(TROSOAPMessage& message) : message_(message) {}
  // Takes its copies during the dispatch because little is left afterwards: the tests below find
  // TargetUrl reset and, after a fault, the request text empty. It reads through message_ and not
  // the argument, since the SOAP texts belong to the concrete class. The answer is set before
  // returning so that the proxy finds it when it reads the result.
  void Dispatch(IROMessage&) override {
    sent_to = TargetUrl;
    request = message_.RequestText();
    action = message_.SoapActionHeader();
    message_.SetResponseText(answer);
  }
  // A test fills answer before the call; the other three hold what the latest dispatch saw.
  std::string answer, sent_to, request, action;

 private:
  TROSOAPMessage& message_;
};

// Fills only some fields, so the request also shows how unset ones are written: TipoCombustivel
// becomes 0 and MatriculaTecnico an empty element. The 600 milliseconds show that seconds are cut
// off, not rounded: 14:07:09.600 is sent as 14:07:09.
nl::TReqConfirmaCombustivel Request() {
  nl::TReqConfirmaCombustivel request;
  request.CodigoLiberacao = "L-7";
  request.GetNrLitros().NrListros = 41.5;
  auto& header = request.GetCabecalho();
  header.Placa = "ABC1D23";
  header.DataHora = platform::TDateTime::FromParts({2024, 3, 5, 14, 7, 9, 600});
  return request;
}

// Makes the call through the generic proxy, so the declaration of WsVorne supplies the attributes.
// The spelling ConfimacaoCombustivel is the declared one and goes over the wire as it is, in the
// request element, the SOAPAction and the name of the answer's element.
CallResult Call(TROSOAPMessage& message, CannedChannel& channel, const nl::TReqConfirmaCombustivel& request) {
  ServiceProxy proxy(*testsupport::FindProxy(*FindUnit("NewLibrary_Intf"), "WsVorne"), "NewLibrary", message,
                     channel, {}, ContractVariant::Legacy);
  proxy.SetEndpoint({kNamespace, "http://vorne.test:10230/WsVorne.asmx", "http://vorne.test:10230/WsVorne.asmx?WSDL"});
  // Passes the request as a pointer to its base class; nothing is copied here, so the request must
  // live until Call returns.
  const ParamValue value = static_cast<const ComplexBase*>(&request);
  return proxy.Call("ConfimacaoCombustivel", std::span<const ParamValue>(&value, 1));
}

TEST(SoapMessage, ACallWritesItsRequestFromTheAttributesAndReadsItsResultElement) {
  TROSOAPMessage message;
  CannedChannel channel(message);
  // The outer Status is the nested object, the inner one its text field. The final check reads the
  // inner one through GetStatus().
  channel.answer = Envelope(
      "<ConfimacaoCombustivelResponse xmlns=\"http://tempuri.org/\"><ConfimacaoCombustivelResult><Status>"
      "<Status>OK</Status><DescricaoErro></DescricaoErro></Status></ConfimacaoCombustivelResult>"
      "</ConfimacaoCombustivelResponse>");
  const CallResult result = Call(message, channel, Request());

  // The action is the namespace followed by the operation name, and the surrounding quotes belong
  // to the value.
  EXPECT_EQ(channel.action, "\"http://tempuri.org/ConfimacaoCombustivel\"");
  EXPECT_EQ(channel.sent_to, "http://vorne.test:10230/WsVorne.asmx") << "Location fills an empty channel";
  EXPECT_EQ(channel.TargetUrl, "") << "and is cleared from it again after the call";
  // Declaration order, untyped, the date to the whole second.
  EXPECT_NE(channel.request.find(
                "<soap:Body><ConfimacaoCombustivel xmlns=\"http://tempuri.org/\"><pObj><NrLitros><NrListros>41.5"
                "</NrListros><TipoCombustivel>0</TipoCombustivel></NrLitros><CodigoLiberacao>L-7</CodigoLiberacao>"
                "<Cabecalho><Placa>ABC1D23</Placa><MatriculaTecnico></MatriculaTecnico>"
                "<DataHora>2024-03-05T14:07:09</DataHora>"),
            std::string::npos)
      << channel.request;
  // The result owns the object and this pointer only borrows it, so it is valid while result
  // lives. The cast gives null if the answer was read into another class, which the next line
  // catches.
  auto* answer = dynamic_cast<nl::TRespConfirmaCombustivel*>(
      std::get<std::unique_ptr<ComplexBase>>(result.result).get());
  ASSERT_NE(answer, nullptr);
  EXPECT_EQ(answer->GetStatus().Status, "OK");
}

// Same request as above under other options. Alphabetical order puts Cabecalho ahead of
// CodigoLiberacao and NrLitros, and inside it CodRetranca ahead of DataHora, where declared order
// began with NrLitros.
TEST(SoapMessage, OptionsChooseTypedValuesAndAlphabeticalOrder) {
  TROSOAPMessage message(xsoDocument);  // typed, alphabetical
  CannedChannel channel(message);
  // This answer has no result element. Call has to return all the same, and the test looks only at
  // the request.
  channel.answer = Envelope("<ConfimacaoCombustivelResponse/>");
  Call(message, channel, Request());
  EXPECT_NE(channel.request.find("<pObj><Cabecalho><CodRetranca xsi:type=\"xsd:int\">0</CodRetranca>"
                                 "<DataHora xsi:type=\"xsd:dateTime\">2024-03-05T14:07:09</DataHora>"),
            std::string::npos)
      << channel.request;
  EXPECT_NE(channel.request.find("<CodigoLiberacao xsi:type=\"xsd:string\">L-7</CodigoLiberacao>"),
            std::string::npos);
  EXPECT_NE(channel.request.find("<NrListros xsi:type=\"xsd:double\">41.5</NrListros>"), std::string::npos);
}

TEST(SoapMessage, StyleAndUseChooseDocumentLiteralForTheCallOnly) {
  TROSOAPMessage message(xsoSendUntyped);
  CannedChannel channel(message);
  channel.answer = Envelope("<ConfimacaoCombustivelResponse/>");
  Call(message, channel, Request());
  EXPECT_EQ(channel.request.find("encodingStyle"), std::string::npos) << channel.request;
  // The call wrote a literal request by way of the declared attributes, yet the message's own
  // options are as they were before it.
  EXPECT_EQ(message.Options(), xsoSendUntyped);

  // Without the attributes the message's own options decide: RPC/encoded names its encoding.
  message.InitializeRequestMessage(&channel, "NewLibrary", "WsVorne", "Login");
  message.Finalize();
  EXPECT_NE(message.RequestText().find(
                "<Login soap:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\"/>"),
            std::string::npos)
      << message.RequestText();
}

// With no result to read, a fault could pass unnoticed; the call must raise it nonetheless.
TEST(SoapMessage, AFaultFailsTheDispatchOfAnOperationWithoutResult) {
  TROSOAPMessage message;
  CannedChannel channel(message);
  channel.answer = Envelope(
      "<soap:Fault><faultcode>soap:Client</faultcode><faultstring>Lista recusada</faultstring></soap:Fault>");
  ServiceProxy proxy(*testsupport::FindProxy(*FindUnit("ServidorDobrel_Intf"), "ServicoBus_tnw"), "ServidorDobrel",
                     message, channel, {}, ContractVariant::Legacy);
  proxy.SetEndpoint({kNamespace, "http://frota.test/servicoTnw", ""});
  ServidorDobrel_Intf::ArrayOfVeiculoDobrel_tnw list;
  const ParamValue value = static_cast<const ComplexBase*>(&list);
  EXPECT_THROW(proxy.Call("recebeHistoricos", std::span<const ParamValue>(&value, 1)), SoapFault);
  EXPECT_EQ(channel.TargetUrl, "") << "the attributes were unset";

  // The same proxy, message and channel are used again, so a fault must not leave behind anything
  // that spoils the next call.
  channel.answer = Envelope("<recebeHistoricosResponse/>");
  EXPECT_NO_THROW(proxy.Call("recebeHistoricos", std::span<const ParamValue>(&value, 1)));
}

TEST(SoapMessage, AFaultInsideAnAnswerReachesTheCallerAfterTheAttributesAreUnset) {
  TROSOAPMessage message;
  CannedChannel channel(message);
  // An address set beforehand takes precedence over the endpoint's location and must survive the
  // call, whereas an empty one is filled and cleared again.
  channel.TargetUrl = "http://elsewhere.test/";
  channel.answer = Envelope(
      "<soap:Fault><faultcode>soap:Server</faultcode><faultstring>Liberação recusada</faultstring></soap:Fault>");
  try {
    Call(message, channel, Request());
    // Reached only if the call returned normally; without it a missing fault would pass the test.
    ADD_FAILURE() << "no fault raised";
  } catch (const SoapFault& fault) {
    EXPECT_STREQ(fault.what(), "SOAP Fault: Liberação recusada");
    EXPECT_EQ(fault.faultcode, "soap:Server");
  }
  EXPECT_EQ(channel.sent_to, "http://elsewhere.test/") << "a channel with an address keeps it";
  EXPECT_EQ(channel.TargetUrl, "http://elsewhere.test/");
  EXPECT_EQ(message.RequestText(), "") << "the stream was freed";

  // Calls the check on bare text, with no proxy involved. Only a Fault makes it throw: an ordinary
  // answer passes, and so does an HTML page that is not SOAP at all.
  EXPECT_THROW(CheckSoapAnswer(channel.answer), SoapFault);
  EXPECT_NO_THROW(CheckSoapAnswer(Envelope("<recebeHistoricosResponse/>")));
  EXPECT_NO_THROW(CheckSoapAnswer("<html>Bad Gateway</html>"));
}

}  // namespace
}  // namespace quorvel::contracts
