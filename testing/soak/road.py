"""The soak's roads through the whole system, counted end to end in the database.

Alarm road: a simulated tracker (qv-demo-tracker) sends an alarm packet of one panic event (that
pairs with no other) and a position through the tunnel; the device-server stand-in (qv-device-server) reads them on
"AvlVelmira" and sends corvane "InserirBaixaAlarmes" and "InformarDadosPeriodico"; corvane stores
the event in ALARMES_TEMPOREAL and the position in RASTREAMENTO_PERIODICO_TEMP (which mistrel's
periodic pump moves to RASTREAMENTO_PERIODICO); mistrel turns the event into an operator alarm in
VEICULOS_ALARMES. History road: a history batch of three points goes to pellith
("InserirBaixaRastreamento", sent with qv-request as a device server would), which stores them in
RASTREAMENTO_HISTORICO.

Each tracker has a vehicle of its own whose operation raises device event 5 as operator alarm 700.
Broker outages are announced: the road stops sending a while before the broker goes and starts
again a while after it is back, because a message sent to a topic while its reader is away is gone
by the broker's own rules, whatever the programs do; database outages are not announced, so the
road runs through them. Standard library only.
"""
import json
import re
import subprocess
import threading
import time

SERIAL = "QVR{:05d}"
POINTS_PER_BATCH = 3
POINT_SPACING_S = 10  # seconds between a batch's points


def seed_sql(trackers, history_base):
    """The rows the roads need, for `trackers` trackers; `history_base` is the local time text of
    the last history point each device is said to have stored."""
    rows = [
        "INSERT INTO TECNOLOGIAS (CODIGO, IDENTIFICADOR) VALUES (1, '10')",
        "INSERT INTO TIPOS_DISPOSITIVOS (CODIGO, IDENTIFICADOR, CODIGOTECNOLOGIA, RASTREADOR) "
        "VALUES (1, '00', 1, 'T')",
        "INSERT INTO TIPOS_DISPOSITIVOS_CG (CODIGO, CODIGOTIPO_DISPOSITIVO, IDENTIFICAO) "
        "VALUES (1, 1, '$51')",
        "INSERT INTO CG_GERAL (CODIGO) VALUES (1)",
        "INSERT INTO EMPRESAS (CODIGO, DESCRICAO) VALUES (1, 'Empresa')",
        "INSERT INTO OPERACOES (CODIGO, DESCRICAO, CODIGOEMPRESA) VALUES (1, 'Op 1', 1)",
        "INSERT INTO OPERACOES_TECNOLOGIA (CODIGO, CODIGOOPERACOES) VALUES (11, 1)",
        "INSERT INTO ALARMES (CODIGO, DESCRICAO, CODIGOOPERACOES) VALUES (5, 'Perfil', 11)",
        "INSERT INTO DISPOSITIVOS_EVENTOS (CODIGO, IDENTIFICADOR, DESCRICAO, CODIGOTIPODISPOSITIVO) "
        "VALUES (60, '05', 'Panico', 1)",
        "INSERT INTO TIPOSUSUARIOS_EVENTOS (CODIGOOPERACOES, CODIGODISPOSITIVOEVENTO) VALUES (11, 60)",
        "INSERT INTO ALARMES_EVENTOS (CODIGO, CODIGOALARME, CODIGOEVENTO, ALARME, DESCRICAO_USUARIO) "
        "VALUES (700, 5, 60, 1, 'Botao de panico')",
    ]
    for i in range(1, trackers + 1):
        serial = SERIAL.format(i)
        rows += [
            f"INSERT INTO DISPOSITIVOS (CODIGO, NUMERO_SERIE, CODIGOTIPODISPOSITIVO, "
            f"HODOMETROCALIBRADO) VALUES ({i}, '{serial}', 1, 'T')",
            f"INSERT INTO DISPOSITIVOS_INFO_ALARMES (CODIGODISPOSITIVO, ULTIMO_PACOTE_ALARME) "
            f"VALUES ({i}, 0)",
            f"INSERT INTO DISPOSITIVOS_INFO_HISTORICOS (CODIGODISPOSITIVO, ULTIMO_PACOTE_PERIODICO, "
            f"DATAHORA_ULTIMO_HISTORICO) VALUES ({i}, 10, '{history_base}')",
            f"INSERT INTO VEICULOS (CODIGO, CODIGO_GRUPO_CG, PLACA, CODIGOEMPRESA, IDENTIFICADOR) "
            f"VALUES ({i}, 1, 'QVR{i:04d}', 1, 'V{i}')",
            f"INSERT INTO VEICULOS_DISPOSITIVOS (CODIGO, CODIGOVEICULO, CODIGODISPOSITIVO) "
            f"VALUES ({i}, {i}, {i})",
            f"INSERT INTO GRUPOSCONTROLE_VEICULOS (CODIGO, CODIGOVEICULO, CODIGODISPOSITIVO, "
            f"CODIGOOPERACOES, CODIGOALARMES, CODIGOGRUPOCONTROLE) VALUES ({i}, {i}, {i}, 11, 5, 1)",
            f"INSERT INTO RASTREAMENTO_PERIODICO (CODIGO, CODIGOVEICULO, CODIGODISPOSITIVO, DATAHORA, "
            f"LATITUDE, LONGITUDE) VALUES ({i}, {i}, {i}, '{history_base}', -23550520, -46633309)",
            f"INSERT INTO VEICULOSDISPOSITIVOS_PERIODICO VALUES ({i}, {i})",
        ]
    return "".join(r + ";\n" for r in rows) + "COMMIT;\n"


def batch_body(serial, packet, base_days, first_point):
    """A history batch of POINTS_PER_BATCH points from point number `first_point` on, each
    POINT_SPACING_S after `base_days` (a day count, local time = GMT time here)."""
    points = []
    for k in range(first_point, first_point + POINTS_PER_BATCH):
        at = base_days + k * POINT_SPACING_S / 86400.0
        points.append({"DataHora": at, "DataHoraGMT": at, "Latitude": -23500000 - k,
                       "Longitude": -46600000, "Ignicao": "T", "HodometroRelativo": -1, "Trena": -1,
                       "Frenagem": -1, "GiroMotor": -1, "Temperatura": -100})
    return json.dumps({"NumeroSerie": serial, "Dispositivo": "00", "Tecnologia": "10",
                       "IdPacotes": packet, "CodPendencia": 0, "Versao": 0, "TipoBaixa": False,
                       "Pontos": points})


class Road(threading.Thread):
    """Sends the roads' traffic in turn over the trackers while `gate` is set, until `stopping`."""

    def __init__(self, build, device_port, broker_port, trackers, base_days, gate, stopping, say):
        super().__init__(name="road", daemon=True)
        self.tracker_tool = f"{build}/testing/peers/device_server/qv-demo-tracker"
        self.request_tool = f"{build}/testing/peers/qv-request"
        self.device_port = device_port
        self.broker_port = broker_port
        self.trackers = trackers
        self.base_days = base_days
        self.gate = gate
        self.stopping = stopping
        self.say = say
        self.lock = threading.Lock()
        self.alarms = 0      # alarm packets (one event each) written to the tunnel
        self.positions = 0   # positions written to the tunnel
        self.batches = 0     # history batches handed to the broker
        self.failed_sends = 0
        self.next_alarm = {i: 1 for i in range(1, trackers + 1)}
        self.next_batch = {i: 11 for i in range(1, trackers + 1)}

    def run(self):
        while not self.stopping.is_set():
            for i in range(1, self.trackers + 1):
                while not self.gate.wait(0.5):
                    if self.stopping.is_set():
                        return
                if self.stopping.is_set():
                    return
                self.send_tracker(i)
                self.send_batch(i)

    @staticmethod
    def run_tool(args):
        """The tool's output, and whether it ended with 0; a tool that hangs is ended."""
        try:
            done = subprocess.run(args, capture_output=True, text=True, timeout=60)
            return done.stdout, done.returncode == 0
        except subprocess.TimeoutExpired as timeout:
            out = timeout.stdout or b""
            return out.decode(errors="replace") if isinstance(out, bytes) else out, False

    def send_tracker(self, i):
        serial = SERIAL.format(i)
        out, _ = self.run_tool(
            [self.tracker_tool, "--port", str(self.device_port), "--serial", serial,
             "--first-serial", str(self.next_alarm[i]), "--events", "1", "--first-sync", "0"])
        alarm = re.search(r'sent "\[a', out) is not None
        position = re.search(r'sent "\[p', out) is not None
        with self.lock:
            if alarm:
                self.alarms += 1
                self.next_alarm[i] += 1
            if position:
                self.positions += 1
            if not (alarm and position):
                self.failed_sends += 1
        # One second between a tracker's packets: their times are whole seconds.
        time.sleep(1.0)

    def send_batch(self, i):
        packet = self.next_batch[i]
        body = batch_body(SERIAL.format(i), packet, self.base_days, (packet - 11) * POINTS_PER_BATCH + 1)
        _, ok = self.run_tool(
            [self.request_tool, "--port", str(self.broker_port), "--to", "TarnwellHistorico",
             "--wait", "0", "InserirBaixaRastreamento", body])
        with self.lock:
            if ok:
                self.batches += 1
                self.next_batch[i] += 1
            else:
                self.failed_sends += 1

    def sent(self):
        with self.lock:
            return {"alarms": self.alarms, "positions": self.positions,
                    "points": self.batches * POINTS_PER_BATCH, "failed sends": self.failed_sends}


def stored(database, trackers):
    """What the programs stored of the roads, with the values stored twice; None for what the
    database could not answer (while it is down)."""
    road = f"BETWEEN 1 AND {trackers}"
    positions = (f"(SELECT CODIGOVEICULO, DATAHORA_GMT FROM RASTREAMENTO_PERIODICO_TEMP WHERE "
                 f"CODIGOVEICULO {road} UNION ALL SELECT CODIGOVEICULO, DATAHORA_GMT FROM "
                 f"RASTREAMENTO_PERIODICO WHERE CODIGOVEICULO {road} AND DATAHORA_GMT IS NOT NULL) P")
    queries = {
        "corvane alarms": ("ALARMES_TEMPOREAL WHERE NUMERO_SERIE STARTING WITH 'QVR' AND "
                           "IDENTIFICADOR_EVENTO = '05' AND ORIGEM IS DISTINCT FROM 'H'",
                           "NUMERO_SERIE, DATAHORA_GMT"),
        "mistrel alarms": (f"VEICULOS_ALARMES WHERE CODIGOVEICULO {road}", "CODIGOVEICULO, DATAHORA_GMT"),
        "positions": (positions, "CODIGOVEICULO, DATAHORA_GMT"),
        "pellith points": (f"RASTREAMENTO_HISTORICO WHERE CODIGOVEICULO {road}",
                           "CODIGOVEICULO, DATAHORA"),
    }
    sql = "SET HEADING OFF;\n"
    for source, keys in queries.values():
        sql += f"SELECT COUNT(*) FROM {source};\n"
        sql += (f"SELECT COUNT(*) FROM (SELECT {keys} FROM {source} GROUP BY {keys} "
                f"HAVING COUNT(*) > 1) D;\n")
    values = database.values(sql, 2 * len(queries))
    result = {}
    for k, name in enumerate(queries):
        result[name] = (values[2 * k], values[2 * k + 1]) if values else (None, None)
    return result


def verdict(sent, stored_now):
    """[(road stage, sent, stored, lost, doubled)] for the report."""
    stages = [("corvane alarms", "alarms"), ("mistrel alarms", "alarms"),
              ("positions", "positions"), ("pellith points", "points")]
    rows = []
    for stage, what in stages:
        count, doubled = stored_now[stage]
        rows.append((stage, sent[what], count, None if count is None else sent[what] - count, doubled))
    return rows
