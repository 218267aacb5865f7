"""The soak's roads that end at the system's outside peers, counted where they arrive.

- Report road: each alarm mistrel stores (VEICULOS_ALARMES) is reported to "DBClient" in an
  "InformarNovosAlarmes" message ("CodigoAlarmeVeiculo"); a stand-in reads DBClient's topic through
  a queue the broker copies it to (so that its own reconnections lose nothing) and counts each
  stored code once.
- Mail road: each of those alarms is mailed to the operator who follows the vehicle, through an
  SMTP capture server of the run's own; a message is known by its vehicle's plate and the alarm's
  time.
- Command road: the stand-in "DBClient" hands stavrik ("TecladoVelmira") one text command ("10")
  at a time per driver terminal, numbered in its text (QVCMD000001, ...); stavrik has gastrow
  write it to a simulated terminal (qv-soak-terminals), which counts it. A command stavrik ends
  as failed (a reconnection deadline in its "AtualizarStatusPendencia") is put again with its
  number, as the outside peer does with a pending command.
- Firmware road: brondel runs a campaign (a 1000-byte keyboard image) for two units; the first is
  connected from the start, the second only at the end, so the campaign lasts the whole run and
  brondel ends by itself with 0 once both units took the image.

Standard library only.
"""
import email
import json
import os
import re
import subprocess
import threading
import time

DBCLIENT_TOPIC = "quorvel.DBClient"
DBCLIENT_QUEUE = "soak.DBClient"
RECIPIENT = "operadora@soak.exemplo"
TERMINAL = "KBSOAK{:02d}"
COMMAND_TEXT = "QVCMD{:06d}"
COMMAND_PARAMETERS = "TimeOut=00:02:00\rTotal=1\rE=\rA=\rT=1\rC=S\rV=p5\r"
FIRMWARE_UNITS = (("FWSOAK01", 9001), ("FWSOAK02", 9002))
FIRMWARE_IMAGE_BYTES = 1000
FIRMWARE_PASSWORD = "soak-envio"


def seed_sql(smtp_port):
    """The operator who follows every soak vehicle's panic alarm, the company's mail server (the
    run's capture server: no TLS, no login), and the firmware campaign's units (the second one
    not connected yet)."""
    rows = [
        "UPDATE EMPRESAS SET ATIVA = 'T', APAGADO = 'F', EMAIL = 'central@soak.exemplo', "
        f"SERVIDOR_EMAIL = '127.0.0.1', PORTA_EMAIL = {smtp_port}, AUTENTICACAO_EMAIL = 'F', "
        "SSL = 'F' WHERE CODIGO = 1",
        f"INSERT INTO USUARIOS (CODIGO, NOME, CODIGOEMPRESA, EMAIL, APAGADO) "
        f"VALUES (1, 'Operadora', 1, '{RECIPIENT}', 'F')",
        "INSERT INTO ALARMES_USUARIOS (CODIGOUSUARIO, CODIGOALARMEEVENTOS, ALARME) VALUES (1, 700, 'T')",
        "INSERT INTO USUARIOS_GRUPOSCONTROLE (CODIGOUSUARIO, CODIGOGRUPOCONTROLE) VALUES (1, 1)",
    ]
    for k, (serial, code) in enumerate(FIRMWARE_UNITS):
        rows.append(f"INSERT INTO DISPOSITIVOS (CODIGO, NUMERO_SERIE, CODIGOTIPODISPOSITIVO, CONECTADO, "
                    f"STATUS_IGNICAO) VALUES ({code}, '{serial}', 1, '{'T' if k == 0 else 'F'}', 'F')")
    return "".join(r + ";\n" for r in rows) + "COMMIT;\n"


class Reports:
    """What reached the "DBClient" stand-in: alarm codes and command status, by message."""

    def __init__(self):
        self.lock = threading.Lock()
        self.seen_ids = set()     # the broker's message-ids (a redelivery is not counted again)
        self.alarms = {}          # stored alarm code -> set of message keys that reported it
        self.status = {}          # command code -> [(status, failed)]
        self.redelivered = 0
        self.changed = threading.Condition(self.lock)

    def frame(self, headers, body):
        message_id = headers.get(b"message-id", b"").decode()
        key = headers.get(b"quorvel-id", b"").decode() or message_id
        function = headers.get(b"Funcao", b"").decode()
        with self.lock:
            if message_id in self.seen_ids:
                self.redelivered += 1
                return
            self.seen_ids.add(message_id)
            if function == "InformarNovosAlarmes":
                for code in re.findall(rb'"CodigoAlarmeVeiculo"\s*:\s*(\d+)', body):
                    self.alarms.setdefault(int(code), set()).add(key)
            elif function == "AtualizarStatusPendencia":
                try:
                    report = json.loads(body.decode("latin-1"))
                    code = int(report["CodigoPendencia"])
                except (ValueError, KeyError, TypeError):
                    return
                deadline = report.get("TempoTimeout")
                failed = deadline not in (None, "", 0, 0.0, "0")
                self.status.setdefault(code, []).append((report.get("StatusPendencia"), failed))
                self.changed.notify_all()

    def ended(self, code):
        """None while the command runs; else True when it failed, False when it was done."""
        with self.lock:
            for status, failed in self.status.get(code, []):
                if status == "X":
                    return failed
            return None

    def alarm_counts(self, stored_codes):
        """(reported, lost, doubled, unknown) of the stored alarm codes."""
        with self.lock:
            reported = sum(1 for c in stored_codes if c in self.alarms)
            doubled = sum(1 for c in stored_codes if len(self.alarms.get(c, ())) > 1)
            unknown = sum(1 for c in self.alarms if c not in stored_codes)
        return reported, len(stored_codes) - reported, doubled, unknown


def mail_keys(folder):
    """{(plate, alarm time): messages} of the alarm e-mails to the operator in `folder`."""
    keys = {}
    if not os.path.isdir(folder):
        return keys
    for name in os.listdir(folder):
        if not name.endswith(".eml"):
            continue
        with open(os.path.join(folder, name), "rb") as f:
            raw = f.read()
        if f"X-Envelope-To: {RECIPIENT}".encode() not in raw:
            continue
        text = ""
        for part in email.message_from_bytes(raw).walk():
            payload = part.get_payload(decode=True)
            if payload:
                text += payload.decode("utf-8", errors="replace")
        plate = re.search(r"QVR\d{4}", text)
        at = re.search(r"\d\d/\d\d/\d{4} \d\d:\d\d:\d\d", text)
        key = (plate.group(0) if plate else "?", at.group(0) if at else name)
        keys[key] = keys.get(key, 0) + 1
    return keys


def mail_counts(folder, stored_alarms):
    """(mailed, lost, doubled) against the number of alarms mistrel stored."""
    keys = mail_keys(folder)
    mailed = len(keys)
    doubled = sum(1 for n in keys.values() if n > 1)
    return mailed, stored_alarms - mailed, doubled


class CaptureServer:
    """testing/tools/smtp_capture.py on a port and folder of the run's own."""

    def __init__(self, root, folder, port):
        self.folder = os.path.join(folder, "mail")
        self.port = port
        os.makedirs(self.folder, exist_ok=True)
        env = dict(os.environ, SMTP_PORT=str(port), SMTP_OUT=self.folder)
        for name in ("SMTP_TLS_CERT", "SMTP_TLS_KEY", "SMTP_USER", "SMTP_PASSWORD"):
            env.pop(name, None)
        out = open(os.path.join(folder, "smtp.out"), "ab")
        # Debian's aiosmtpd is importable only by the system's python3.
        self.proc = subprocess.Popen(["/usr/bin/python3", os.path.join(root, "testing", "tools",
                                                                        "smtp_capture.py")],
                                     env=env, stdout=out, stderr=subprocess.STDOUT,
                                     stdin=subprocess.DEVNULL, start_new_session=True)
        out.close()

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()


class Terminals:
    """qv-soak-terminals: what reached the simulated terminals, by command number."""

    def __init__(self, build, folder, device_port, count, seconds):
        self.serials = [TERMINAL.format(i) for i in range(1, count + 1)]
        self.lock = threading.Lock()
        self.arrived = {}   # number -> times it reached a terminal
        self.events = 0     # logins again after a broken connection
        self.proc = subprocess.Popen(
            [os.path.join(build, "testing", "soak", "qv-soak-terminals"), "--port", str(device_port),
             "--serials", ",".join(self.serials), "--seconds", str(seconds)],
            stdout=subprocess.PIPE, stderr=open(os.path.join(folder, "terminals.err"), "ab"),
            text=True, start_new_session=True)
        self.reader = threading.Thread(target=self.read, name="terminals", daemon=True)
        self.reader.start()

    def read(self):
        for line in self.proc.stdout:
            parts = line.split()
            if len(parts) == 4 and parts[0] == "command":
                try:
                    body = bytes.fromhex(parts[2])
                except ValueError:
                    continue
                match = re.search(rb"QVCMD(\d{6})", body)
                if match:
                    with self.lock:
                        number = int(match.group(1))
                        self.arrived[number] = self.arrived.get(number, 0) + 1
            elif parts and parts[0] == "relogin":
                with self.lock:
                    self.events += 1

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            self.proc.wait(10)
        self.reader.join(5)


class Commands(threading.Thread):
    """Hands stavrik one numbered command per terminal at a time while `gate` is set."""

    def __init__(self, build, broker_port, terminals, reports, gate, stopping, say):
        super().__init__(name="commands", daemon=True)
        self.request_tool = os.path.join(build, "testing", "peers", "qv-request")
        self.broker_port = broker_port
        self.terminals = terminals
        self.reports = reports
        self.gate = gate
        self.stopping = stopping
        self.say = say
        self.lock = threading.Lock()
        self.numbers = set()    # command numbers handed over
        self.put_again = 0      # commands stavrik ended as failed, put again with their number
        self.stuck = 0          # commands without an end report after their time
        self.failed_sends = 0
        self.next_code = 700001
        self.next_number = 1
        self.running = {}       # serial -> (number, code, handed over at)

    def body(self, serial, number, code):
        command = {"Codigo": code, "CodigoUsuario": 1, "IdentificadorComando": "10",
                   "IdentificadorDispositivo": "10", "InformacaoAdicional": COMMAND_TEXT.format(number),
                   "NumeroSerie": serial, "Parametros": COMMAND_PARAMETERS, "TunelOrigem": ""}
        return json.dumps({"Comandos": [command]})

    def run(self):
        while not self.stopping.is_set():
            for serial in self.terminals.serials:
                while not self.gate.wait(0.5):
                    if self.stopping.is_set():
                        return
                if self.stopping.is_set():
                    return
                self.turn(serial)
                time.sleep(1.0)

    def turn(self, serial):
        number = None
        current = self.running.get(serial)
        if current is not None:
            old_number, code, at = current
            failed = self.reports.ended(code)
            if failed is None:
                if time.time() - at < 180:
                    return
                with self.lock:
                    self.stuck += 1
            elif failed:
                number = old_number
                with self.lock:
                    self.put_again += 1
        if number is None:
            number = self.next_number
        code = self.next_code
        self.next_code += 1
        try:
            done = subprocess.run([self.request_tool, "--port", str(self.broker_port), "--to",
                                   "TecladoVelmira", "--wait", "0", "ReceberComandos",
                                   self.body(serial, number, code)],
                                  capture_output=True, timeout=60)
            ok = done.returncode == 0
        except subprocess.TimeoutExpired:
            ok = False
        with self.lock:
            if ok:
                self.numbers.add(number)
                if number == self.next_number:
                    self.next_number += 1
                self.running[serial] = (number, code, time.time())
            else:
                self.failed_sends += 1

    def counts(self):
        """(sent, arrived, lost, doubled)."""
        with self.lock:
            numbers = set(self.numbers)
        with self.terminals.lock:
            arrived = dict(self.terminals.arrived)
        reached = sum(1 for n in numbers if n in arrived)
        doubled = sum(1 for n, times in arrived.items() if times > 1)
        return len(numbers), reached, len(numbers) - reached, doubled

    def quiet(self):
        """True when no handed-over command still runs."""
        with self.lock:
            running = list(self.running.values())
        return all(self.reports.ended(code) is not None for _, code, _ in running)


class Firmware:
    """brondel's campaign: its folder's files, the simulated units, and how it ended."""

    def __init__(self, build, folder, device_port, minutes):
        self.build = build
        self.folder = folder
        self.device_port = device_port
        self.units = []
        with open(os.path.join(folder, "KBD_soak.bin"), "wb") as f:
            f.write(os.urandom(FIRMWARE_IMAGE_BYTES))
        start = time.strftime("%Y-%m-%d %H:%M", time.localtime(time.time() - 60))
        end = time.strftime("%Y-%m-%d %H:%M", time.localtime(time.time() + minutes * 60 + 3600))
        devices = "".join(f"{k + 1}={serial};{code};{code}\n"
                          for k, (serial, code) in enumerate(FIRMWARE_UNITS))
        with open(os.path.join(folder, "campaign.ini"), "w") as f:
            f.write(f"[Campaign]\nImage=KBD_soak.bin\nKind=10\nMaxAttempts=50\nMaxSimultaneous=2\n"
                    f"Start={start}\nEnd={end}\nCheckIgnition=0\n[Devices]\n{devices}")

    def set_password(self, binary):
        subprocess.run([binary, "--set-send-password"], cwd=self.folder, input=FIRMWARE_PASSWORD + "\n",
                       text=True, check=True, capture_output=True)

    def arguments(self):
        return ["--campaign", os.path.join(self.folder, "campaign.ini")]

    def environment(self):
        return {"BRONDEL_SEND_PASSWORD": FIRMWARE_PASSWORD}

    def connect_unit(self, k, seconds):
        serial = FIRMWARE_UNITS[k][0]
        out = open(os.path.join(self.folder, f"unit-{serial}.out"), "ab")
        self.units.append(subprocess.Popen(
            [os.path.join(self.build, "firmware", "qv-firmware-device"), "--port", str(self.device_port),
             "--serial", serial, "--seconds", str(int(seconds))],
            stdout=out, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL, start_new_session=True))
        out.close()

    def received(self):
        """{serial: image bytes the unit received (its last count line)}."""
        found = {}
        for serial, _ in FIRMWARE_UNITS:
            try:
                with open(os.path.join(self.folder, f"unit-{serial}.out"), errors="replace") as f:
                    counts = re.findall(r"\((\d+) so far\)", f.read())
            except OSError:
                counts = []
            found[serial] = int(counts[-1]) if counts else 0
        return found

    def outcome(self):
        """brondel's last line per unit ("<unit> <time> <state>")."""
        try:
            with open(os.path.join(self.folder, "brondel.out"), errors="replace") as f:
                lines = f.read().splitlines()
        except OSError:
            return {}
        last = {}
        for line in lines:
            for serial, _ in FIRMWARE_UNITS:
                if line.startswith(serial) and "»" not in line:
                    last[serial] = line
        return last

    def stop_units(self):
        for unit in self.units:
            if unit.poll() is None:
                unit.terminate()
                unit.wait(10)
