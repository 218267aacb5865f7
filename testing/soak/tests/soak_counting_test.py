"""The soak script's counting: STOMP frames off the wire, the ledger, the growth rule and the
tunnel's buffer files."""
import os
import socket
import sys
import tempfile
import threading
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
import soak  # noqa: E402


class FrameReading(unittest.TestCase):
    def read_all(self, chunks):
        """Frames read from `chunks` written one by one to a socket, then the end."""
        left, right = socket.socketpair()
        subscriber = soak.Subscriber(0, "m", lambda *message: None)

        def write():
            for chunk in chunks:
                right.sendall(chunk)
            right.close()

        writer = threading.Thread(target=write)
        writer.start()
        left.settimeout(1)
        buffer = bytearray()
        frames = []
        while (frame := subscriber.read_frame(left, buffer, None)) is not None:
            frames.append(frame)
        writer.join()
        left.close()
        return frames

    def test_frames_split_anywhere_with_heart_beats_and_lengths(self):
        wire = (b"\nMESSAGE\nmessage-id:1\n\n[am7:\0\n\n"
                b"MESSAGE\nmessage-id:2\ncontent-length:5\n\na\0b:c\0"
                b"RECEIPT\r\nreceipt-id:r\r\n\n\0")
        for size in (1, 3, len(wire)):
            chunks = [wire[i:i + size] for i in range(0, len(wire), size)]
            frames = self.read_all(chunks)
            self.assertEqual([(c, h.get(b"message-id"), b) for c, h, b in frames],
                             [(b"MESSAGE", b"1", b"[am7:"), (b"MESSAGE", b"2", b"a\0b:c"),
                              (b"RECEIPT", None, b"")], f"chunks of {size}")

    def test_a_frame_cut_by_the_end_is_not_returned(self):
        self.assertEqual(self.read_all([b"MESSAGE\nmessage-id:1\n\n[am7"]), [])


class LedgerCounting(unittest.TestCase):
    def test_lost_doubled_resent_redelivered_and_unknown(self):
        ledger = soak.Ledger()
        for line in ("sent 1 S0000001 1000", "sent 2 S0000002 1001", "sent 3 S0000003 1002",
                     "sent 5 S0000005 1004", "unsent 4 S0000004 1003", "broken S0000004 1003",
                     "login S0000001 999"):
            ledger.device_line(line)
        ledger.message(1, "id-a", "p1-1")
        ledger.message(1, "id-a", "p1-1")  # the broker's redelivery: one message
        ledger.message(1, "id-e", "p1-1")  # resent by the program after an outage: dropped by id
        ledger.message(2, "id-b", "p1-2")
        ledger.message(2, "id-c", "p1-3")  # queued twice by a program: a receiver takes both
        ledger.message(3, "id-f")
        ledger.message(3, "id-g")  # without a quorvel-id the broker's message-ids tell them apart
        ledger.message(9, "id-d", "p1-9")  # a number no device sent
        sent, received, lost, doubled, extra = ledger.counts()
        self.assertEqual((sent, received, lost, doubled, extra), (4, 3, 1, 2, 1))
        self.assertEqual(ledger.lost(), [5])
        self.assertEqual([n for n, _ in ledger.doubled()], [2, 3])
        self.assertEqual((ledger.resent, ledger.redelivered, ledger.unsent), (1, 1, 1))


class GrowthRule(unittest.TestCase):
    @staticmethod
    def samples(values, rss=None, start=0.0):
        """(time, rss, threads, fds) every 10 s; `values` feed threads, `rss` (or 50) memory."""
        rss = rss or [50.0] * len(values)
        return [(start + 10 * i, rss[i], values[i], 40) for i in range(len(values))]

    def test_cases(self):
        rise = [20, 22, 24, 26, 28, 30, 32, 34, 36]
        flat = [20, 21, 20, 22, 20, 21, 20, 21, 22]
        cases = [  # name, samples, warm-up end, sending end, figures that grew
            ("flat with noise", self.samples(flat), 0, 1000, []),
            ("steady rise", self.samples(rise), 0, 1000, ["threads"]),
            ("rise within the slack", self.samples([20, 20, 21, 21, 22, 22, 23, 23, 24]), 0, 1000, []),
            ("rise only during the warm-up",
             self.samples([5, 10, 20, 20, 21, 20, 20, 21, 20, 20, 21]), 20, 1000, []),
            ("rise only after the sending", self.samples([20] * 9 + [60, 80, 90]), 0, 80, []),
            ("dip in the middle", self.samples([30, 30, 30, 10, 10, 10, 40, 40, 40]), 0, 1000, []),
            ("memory rise",
             self.samples([20] * 9, rss=[50, 55, 60, 65, 70, 75, 80, 85, 90]), 0, 1000, ["rss_mb"]),
            ("too few samples past the warm-up", self.samples(rise), 40, 1000, []),
        ]
        for name, samples, warm_up_end, end, expected in cases:
            with self.subTest(name):
                self.assertEqual([g[0] for g in soak.growth(samples, warm_up_end, end)], expected)


class BufferFiles(unittest.TestCase):
    def test_numbers_waiting_in_the_tunnels_buffer(self):
        with tempfile.TemporaryDirectory() as folder:
            os.mkdir(os.path.join(folder, "buffer"))
            lines = [
                "2026-12-17 10:12:02 01 000022 S0000032 0000 0000  " + b"[asoakX1182:".hex().upper(),
                "2026-12-17 10:12:02 01 000024 S0000034 0000 0000  " + b"[bother7:".hex().upper(),
                "2026-12-17 10:12:02 01 000026 S0000036 0000 0000  not-hex",
                "",
            ]
            with open(os.path.join(folder, "buffer", "0000_2026-12-17.buf"), "w") as f:
                f.write("\r\n".join(lines))
            with open(os.path.join(folder, "buffer", "0000_2026-12-17.proc"), "w") as f:
                # Replayed already: not waiting.
                f.write("2026-12-17 10:12:02 01 000022 S0000032 0000 0000  "
                        + b"[asoakX1184:".hex().upper() + "\r\n")
            self.assertEqual(soak.numbers_in_buffer_files(folder, "soakX"), {1182})


if __name__ == "__main__":
    unittest.main()
