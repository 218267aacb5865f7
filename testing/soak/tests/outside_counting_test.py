"""The soak's counting at the outside peers: "DBClient" reports, alarm e-mails and the commands
that reached the terminals."""
import os
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
import outside  # noqa: E402


def headers(message_id, quorvel_id, function):
    return {b"message-id": message_id.encode(), b"quorvel-id": quorvel_id.encode(),
            b"Funcao": function.encode()}


class Reports(unittest.TestCase):
    def test_alarm_codes_lost_doubled_resent_and_redelivered(self):
        reports = outside.Reports()
        body = b'{"Alarmes":[{"CodigoAlarmeVeiculo":1},{"CodigoAlarmeVeiculo": 2}]}'
        reports.frame(headers("m1", "q1", "InformarNovosAlarmes"), body)
        reports.frame(headers("m1", "q1", "InformarNovosAlarmes"), body)  # the broker again
        reports.frame(headers("m2", "q1", "InformarNovosAlarmes"), body)  # sent again, same id
        reports.frame(headers("m3", "q3", "InformarNovosAlarmes"), b'{"CodigoAlarmeVeiculo":2}')
        reports.frame(headers("m4", "q4", "InformarNovosAlarmes"), b'{"CodigoAlarmeVeiculo":9}')
        reports.frame(headers("m5", "q5", "OutraFuncao"), b'{"CodigoAlarmeVeiculo":3}')
        # stored 1, 2, 3: 3 never reported, 2 reported by two messages, 9 not stored
        self.assertEqual(reports.alarm_counts({1, 2, 3}), (2, 1, 1, 1))
        self.assertEqual(reports.redelivered, 1)

    def test_a_command_ends_done_or_failed(self):
        reports = outside.Reports()
        status = '{{"CodigoPendencia":{},"StatusPendencia":"{}","TempoTimeout":{}}}'
        reports.frame(headers("a", "a", "AtualizarStatusPendencia"), status.format(7, "E", 0).encode())
        self.assertIsNone(reports.ended(7))
        reports.frame(headers("b", "b", "AtualizarStatusPendencia"), status.format(7, "X", 0).encode())
        self.assertFalse(reports.ended(7))
        reports.frame(headers("c", "c", "AtualizarStatusPendencia"),
                      status.format(8, "X", 46009.5).encode())
        self.assertTrue(reports.ended(8))
        self.assertIsNone(reports.ended(9))


class Mail(unittest.TestCase):
    def test_messages_known_by_plate_and_time(self):
        def message(to, plate, at):
            return (f"X-Envelope-To: {to}\r\nContent-Type: text/html; charset=utf-8\r\n"
                    f"Content-Transfer-Encoding: 8bit\r\n\r\n<td>Placa:</td><td>{plate}</td>"
                    f"<td>DataHora:</td><td>{at}</td>\r\n").encode()
        with tempfile.TemporaryDirectory() as folder:
            files = [message(outside.RECIPIENT, "QVR0001", "18/12/2026 09:00:01"),
                     message(outside.RECIPIENT, "QVR0001", "18/12/2026 09:00:01"),
                     message(outside.RECIPIENT, "QVR0002", "18/12/2026 09:00:01"),
                     message("outro@exemplo", "QVR0003", "18/12/2026 09:00:01")]
            for k, data in enumerate(files):
                with open(os.path.join(folder, f"{k}.eml"), "wb") as f:
                    f.write(data)
            self.assertEqual(outside.mail_counts(folder, 3), (2, 1, 1))


if __name__ == "__main__":
    unittest.main()
