#!/usr/bin/env python3
"""Soak run: the whole system on a broker and a database server of its own that go down and up
at random.

Starts a private ActiveMQ (own ports and data folder in a temporary folder), a Firebird server of
the run's own (testing/db/private-firebird) with a fresh database, an SMTP capture server of the
run's own, and the seven programs in folders of their own: the device database server corvane,
the tunnel server gastrow, the process server mistrel, the history server pellith, the
terminal-keyboard server stavrik, the watchdog wennick (watching the others) and the firmware
updater brondel (a headless campaign). Simulated devices send numbered messages through the
tunnel; a stand-in subscriber reads what the tunnel relays to "AvlVelmira". While they send, the
broker is stopped (SIGTERM, or SIGKILL for a share of the outages) and started again at random;
so, on a schedule of its own, is the database server. Beside the numbered messages, the roads of
road.py run through the whole system (tracker alarm -> corvane row -> mistrel operator alarm;
position -> corvane row; history batch -> pellith rows), counted in the database, and those of
outside.py end at the outside peers (stored alarm -> "DBClient" report and e-mail; command ->
stavrik -> gastrow -> driver terminal; firmware image -> brondel -> gastrow -> unit). Prints per
minute each program's resident memory, threads and open descriptors and the counts; after the
devices stop, the broker stays up for a drain period before anything missing counts as lost.
Exits with 1 on a lost or doubled message or row, a program that ended, did not end on SIGTERM
or ended with an error, or steady growth.

The broker keeps every message on disk (persistence forced on every send) and copies what reaches
the "AvlVelmira" and "DBClient" topics into queues that the stand-ins read with individual
acknowledgements, so neither the broker's restarts nor the stand-ins' own reconnections lose or
double a message: what is counted is what the programs lost or sent twice. Messages are told
apart as a receiving program tells them, by their "quorvel-id" header (the broker's message-id
for a message without one): a message a program sent again after an outage keeps its quorvel-id,
a receiving program drops it, and it is counted as resent, not doubled; a redelivery by the broker
keeps its message-id and is counted apart as well. Two messages with one number and different
quorvel-ids are doubled.

Growth rule, per program and figure (memory, threads, descriptors): samples taken from the end of
the warm-up to the end of the sending are split in three by time; the figure grew when the last third's mean exceeds the first
third's mean by more than 10% plus a slack (8 MB, 3 threads, 8 descriptors) and the middle third's
mean is not below the first's.

Standard library only.
"""
import argparse
import datetime
import math
import os
import random
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time

import outside
import road

ACTIVEMQ_JAR = "/usr/share/activemq/bin/activemq.jar"
RELAY_TOPIC = "quorvel.AvlVelmira"
COPY_QUEUE = "soak.AvlVelmira"
FB_DATA = "/var/lib/firebird/3.0/data"
PROGRAMS = "corvane,gastrow,mistrel,pellith,stavrik,wennick,brondel"
WATCHED = PROGRAMS.split(",")
BROKER_READY = r"Gerenciamento (de )?ActiveMQ (Ok|OK)"
PORTS = random.Random()  # apart from the seeded outage schedule
GROWTH_FRACTION = 0.10
GROWTH_SLACK = {"rss_mb": 8.0, "threads": 3.0, "fds": 8.0}


def now_text(ts=None):
    return datetime.datetime.fromtimestamp(ts if ts is not None else time.time()).strftime("%H:%M:%S")


def say(text):
    print(f"[soak {now_text()}] {text}", flush=True)


def free_port():
    """A free port below the range the system hands out to outgoing connections, so that no
    connection made meanwhile takes it before the program that listens on it (or the broker, on
    a restart) binds it."""
    try:
        with open("/proc/sys/net/ipv4/ip_local_port_range") as f:
            lowest = int(f.read().split()[0])
    except (OSError, ValueError, IndexError):
        lowest = 32768
    for _ in range(200):
        port = PORTS.randrange(20000, max(20001, lowest))
        with socket.socket() as s:
            try:
                s.bind(("127.0.0.1", port))
                return port
            except OSError:
                continue
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def port_open(port, timeout=0.5):
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=timeout):
            return True
    except OSError:
        return False


BROKER_XML = """<beans xmlns="http://www.springframework.org/schema/beans"
       xmlns:xsi="http://www.w3.org/2001/XMLSchema-instance"
       xsi:schemaLocation="http://www.springframework.org/schema/beans http://www.springframework.org/schema/beans/spring-beans-2.0.xsd
                           http://activemq.apache.org/schema/core http://activemq.apache.org/schema/core/activemq-core.xsd">
  <bean class="org.springframework.beans.factory.config.PropertyPlaceholderConfigurer"/>
  <broker xmlns="http://activemq.apache.org/schema/core" brokerName="quorvel-soak" useJmx="false"
          persistent="true" schedulerSupport="false" dataDirectory="${activemq.data}">
    <destinationInterceptors>
      <virtualDestinationInterceptor>
        <virtualDestinations>
%(composites)s        </virtualDestinations>
      </virtualDestinationInterceptor>
    </destinationInterceptors>
    <persistenceAdapter><kahaDB directory="${activemq.data}/kahadb"/></persistenceAdapter>
    <plugins><forcePersistencyModeBrokerPlugin persistenceFlag="true"/></plugins>
    <transportConnectors>
      <transportConnector name="stomp" uri="stomp://127.0.0.1:%(port)d?transport.tcpNoDelay=true"/>
    </transportConnectors>
  </broker>
</beans>
"""

COMPOSITE = """          <compositeTopic name="%s" forwardOnly="false">
            <forwardTo><queue physicalName="%s"/></forwardTo>
          </compositeTopic>
"""

LOG4J = """log4j.rootLogger=INFO, logfile
log4j.logger.org.springframework=WARN
log4j.logger.org.apache.xbean=WARN
log4j.appender.logfile=org.apache.log4j.RollingFileAppender
log4j.appender.logfile.file=${activemq.data}/activemq.log
log4j.appender.logfile.maxFileSize=1024KB
log4j.appender.logfile.maxBackupIndex=3
log4j.appender.logfile.layout=org.apache.log4j.PatternLayout
log4j.appender.logfile.layout.ConversionPattern=%d | %-5p | %m | %c | %t%n
"""


class Broker:
    """A private ActiveMQ in `folder`, on one port kept across restarts."""

    def __init__(self, folder):
        self.folder = folder
        self.port = free_port()
        self.proc = None
        self.outages = []  # [stop time, start time (None while down), "stop" or "kill"]
        for sub in ("conf", "data", "tmp"):
            os.makedirs(os.path.join(folder, sub), exist_ok=True)
        with open(os.path.join(folder, "conf", "activemq.xml"), "w") as f:
            composites = "".join(COMPOSITE % pair for pair in ((RELAY_TOPIC, COPY_QUEUE),
                                                                (outside.DBCLIENT_TOPIC, outside.DBCLIENT_QUEUE)))
            f.write(BROKER_XML % {"composites": composites, "port": self.port})
        with open(os.path.join(folder, "conf", "log4j.properties"), "w") as f:
            f.write(LOG4J)

    def start(self, timeout=120):
        d = self.folder
        args = ["java", "-Xms64M", "-Xmx256M", "-Djava.awt.headless=true",
                f"-Djava.io.tmpdir={d}/tmp", "-Dactivemq.home=/usr/share/activemq",
                f"-Dactivemq.base={d}", f"-Dactivemq.conf={d}/conf", f"-Dactivemq.data={d}/data",
                f"-Dactivemq.classpath={d}/conf", "-jar", ACTIVEMQ_JAR, "start",
                f"xbean:file:{d}/conf/activemq.xml"]
        out = open(os.path.join(d, "data", "console.out"), "ab")
        self.proc = subprocess.Popen(args, stdout=out, stderr=subprocess.STDOUT,
                                     stdin=subprocess.DEVNULL, start_new_session=True)
        out.close()
        end = time.time() + timeout
        while not port_open(self.port):
            if self.proc.poll() is not None:
                raise RuntimeError(f"the broker ended at start; see {d}/data/console.out")
            if time.time() > end:
                self.stop()
                raise RuntimeError(f"the broker's port did not open in {timeout} s; see {d}/data")
            time.sleep(0.1)
        if self.outages and self.outages[-1][1] is None:
            self.outages[-1][1] = time.time()

    def stop(self, note=True, kill=False):
        """SIGTERM (a clean stop) or, with `kill`, SIGKILL (a crash)."""
        if self.proc is None:
            return
        if note:
            self.outages.append([time.time(), None, "kill" if kill else "stop"])
        self.proc.send_signal(signal.SIGKILL if kill else signal.SIGTERM)
        try:
            self.proc.wait(20)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
        self.proc = None
        end = time.time() + 10
        while port_open(self.port, 0.2) and time.time() < end:
            time.sleep(0.1)

    @property
    def running(self):
        return self.proc is not None


class Subscriber(threading.Thread):
    """Reads a copy queue over STOMP, reconnecting whenever the broker goes away: the tunnel's
    numbered messages (`on_message`), or with `on_frame` every frame of `queue`."""

    def __init__(self, port, marker, on_message, queue=COPY_QUEUE, on_frame=None):
        super().__init__(name=f"subscriber {queue}", daemon=True)
        self.port = port
        self.queue = queue
        self.on_frame = on_frame
        self.pattern = re.compile(rb"\[[a-z]" + re.escape(marker.encode()) + rb"(\d+):")
        self.on_message = on_message
        self.stopping = threading.Event()
        self.connections = 0
        self.unmatched = 0

    def stop(self):
        self.stopping.set()
        self.join(10)

    def run(self):
        while not self.stopping.is_set():
            try:
                self.session()
            except OSError:
                pass
            self.stopping.wait(0.5)

    def session(self):
        with socket.create_connection(("127.0.0.1", self.port), timeout=2) as s:
            s.sendall(b"CONNECT\n\n\0")
            s.settimeout(1)
            buffer = bytearray()
            frame = self.read_frame(s, buffer, time.time() + 10)
            if frame is None or frame[0] != b"CONNECTED":
                return
            s.sendall(f"SUBSCRIBE\ndestination:/queue/{self.queue}\nack:client-individual\n\n\0".encode())
            self.connections += 1
            while not self.stopping.is_set():
                frame = self.read_frame(s, buffer, None)
                if frame is None:
                    return
                command, headers, body = frame
                if command != b"MESSAGE":
                    continue
                message_id = headers.get(b"message-id", b"").decode()
                sender_id = headers.get(b"quorvel-id", b"").decode()
                match = None if self.on_frame else self.pattern.search(body)
                if self.on_frame:
                    self.on_frame(headers, body)
                elif match:
                    self.on_message(int(match.group(1)), message_id, sender_id)
                else:
                    self.unmatched += 1
                s.sendall(f"ACK\nmessage-id:{message_id}\n\n\0".encode())

    def read_frame(self, s, buffer, deadline):
        """(command, headers, body), or None when the connection ended or stopping."""
        while True:
            while buffer[:1] in (b"\n", b"\r"):
                del buffer[:1]
            head_end = buffer.find(b"\n\n")
            if head_end >= 0:
                lines = bytes(buffer[:head_end]).split(b"\n")
                headers = {}
                for line in lines[1:]:
                    key, _, value = line.rstrip(b"\r").partition(b":")
                    headers.setdefault(key, value)
                start = head_end + 2
                length = headers.get(b"content-length")
                if length is not None and len(buffer) >= start + int(length) + 1:
                    end = start + int(length)
                elif length is None:
                    end = buffer.find(b"\0", start)
                else:
                    end = -1
                if end >= 0:
                    body = bytes(buffer[start:end])
                    del buffer[:end + 1]
                    return lines[0].rstrip(b"\r"), headers, body
            if self.stopping.is_set() or (deadline is not None and time.time() > deadline):
                return None
            try:
                data = s.recv(65536)
            except socket.timeout:
                continue
            if not data:
                return None
            buffer += data


class Ledger:
    """What the devices sent and what the subscriber received, by message number."""

    def __init__(self):
        self.lock = threading.Lock()
        self.sent = {}        # number -> (serial, unix ms)
        self.unsent = 0
        self.received = {}    # number -> {quorvel-id (else message-id): unix ms}
        self.message_ids = {}  # number -> the broker's message-ids seen
        self.redelivered = 0  # the broker delivered one of its messages again
        self.resent = 0       # a program sent a message again; a receiving program drops it
        self.events = []      # (unix ms, text) of device log-ins and broken connections
        self.last_arrival = time.time()

    def device_line(self, line):
        parts = line.split()
        if not parts:
            return
        with self.lock:
            if parts[0] == "sent" and len(parts) == 4:
                self.sent[int(parts[1])] = (parts[2], int(parts[3]))
            elif parts[0] == "unsent":
                self.unsent += 1
            elif parts[0] in ("broken", "relogin") and len(parts) == 3:
                self.events.append((int(parts[2]), f"{parts[0]} {parts[1]}"))

    def message(self, number, message_id, sender_id=""):
        """One MESSAGE frame; `sender_id` is its quorvel-id header, empty when it has none."""
        with self.lock:
            self.last_arrival = time.time()
            seen = self.message_ids.setdefault(number, set())
            if message_id in seen:
                self.redelivered += 1
                return
            seen.add(message_id)
            ids = self.received.setdefault(number, {})
            key = sender_id or message_id
            if key in ids:
                self.resent += 1
            else:
                ids[key] = int(time.time() * 1000)

    def counts(self):
        with self.lock:
            sent = len(self.sent)
            received = sum(1 for n in self.sent if n in self.received)
            doubled = sum(1 for ids in self.received.values() if len(ids) > 1)
            extra = sum(1 for n in self.received if n not in self.sent)
            return sent, received, sent - received, doubled, extra

    def lost(self):
        with self.lock:
            return sorted(n for n in self.sent if n not in self.received)

    def doubled(self):
        with self.lock:
            return sorted((n, dict(ids)) for n, ids in self.received.items() if len(ids) > 1)


def read_proc(pid):
    """(rss MB, threads, open descriptors), or None when the process is gone."""
    try:
        rss = threads = None
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    rss = int(line.split()[1]) / 1024.0
                elif line.startswith("Threads:"):
                    threads = int(line.split()[1])
        fds = len(os.listdir(f"/proc/{pid}/fd"))
        if rss is None or threads is None:
            return None
        return rss, threads, fds
    except (OSError, ValueError):
        return None


def growth(samples, warm_up_end, end=math.inf):
    """Figures that grew steadily from the warm-up's end to `end`: [(name, first mean, last mean)]."""
    kept = [s for s in samples if warm_up_end <= s[0] <= end]
    if len(kept) < 6:
        return []
    t0, t1 = kept[0][0], kept[-1][0]
    span = (t1 - t0) / 3 or 1
    thirds = [[], [], []]
    for s in kept:
        thirds[min(2, int((s[0] - t0) / span))].append(s)
    if not all(thirds):
        return []
    grown = []
    for i, name in enumerate(("rss_mb", "threads", "fds"), start=1):
        first, middle, last = (sum(s[i] for s in part) / len(part) for part in thirds)
        if last > first * (1 + GROWTH_FRACTION) + GROWTH_SLACK[name] and middle >= first:
            grown.append((name, first, last))
    return grown


class Program:
    """A program from its own folder. `ready` is the start-up line looked for in its logs (in its
    standard output with `ready_in_output`); `args` and `env` are what it starts with."""

    def __init__(self, name, folder, binary, files, args=("--soak",), env=None,
                 ready=BROKER_READY, ready_in_output=False):
        self.name = name
        self.args = list(args)
        self.env = env
        self.ready = ready
        self.ready_in_output = ready_in_output
        self.may_end = False  # set when the program is expected to end by itself
        self.folder = folder
        os.makedirs(folder, exist_ok=True)
        self.binary = os.path.join(folder, name)
        shutil.copy2(binary, self.binary)
        for file_name, (text, mode) in files.items():
            path = os.path.join(folder, file_name)
            with open(os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, mode), "w") as f:
                f.write(text)
        self.proc = None
        self.samples = []  # (time, rss MB, threads, fds)
        self.ended = None
        self.stopped = None  # (seconds the stop took, exit status, killed)

    def start(self):
        out = open(os.path.join(self.folder, f"{self.name}.out"), "ab")
        # Any argument is the service mode: no terminal echo.
        self.proc = subprocess.Popen([self.binary] + self.args, cwd=self.folder, stdout=out,
                                     stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL,
                                     start_new_session=True,
                                     env=dict(os.environ, **self.env) if self.env else None)
        out.close()

    def sample(self):
        if self.proc is None:
            return None
        if self.proc.poll() is not None:
            if self.ended is None and not self.may_end:
                self.ended = (time.time(), self.proc.returncode)
            return None
        figures = read_proc(self.proc.pid)
        if figures:
            self.samples.append((time.time(),) + figures)
        return figures

    def descriptors(self):
        """What the open descriptors are: "sockets 3, pipes 2, Logs/<serial> 50, ..."."""
        if self.proc is None or self.proc.poll() is not None:
            return "ended"
        kinds = {}
        fd_folder = f"/proc/{self.proc.pid}/fd"
        try:
            targets = [os.readlink(os.path.join(fd_folder, fd)) for fd in os.listdir(fd_folder)]
        except OSError:
            return "unreadable"
        for target in targets:
            if target.startswith(("socket:", "pipe:", "anon_inode:")):
                kind = target.split(":")[0] + "s"
            elif target.startswith(self.folder + os.sep):
                kind = os.path.dirname(os.path.relpath(target, self.folder)) or "."
                kind = re.sub(r"S\d{7}", "<serial>", kind)
            else:
                kind = os.path.dirname(target)
            kinds[kind] = kinds.get(kind, 0) + 1
        return ", ".join(f"{k} {n}" for k, n in sorted(kinds.items(), key=lambda kn: -kn[1]))

    def stop(self, timeout=30):
        if self.proc is None or self.proc.poll() is not None:
            if self.proc is not None and self.may_end and self.stopped is None:
                self.stopped = (0.0, self.proc.returncode, False)
            return
        begun = time.time()
        self.proc.send_signal(signal.SIGTERM)
        killed = False
        try:
            self.proc.wait(timeout)
        except subprocess.TimeoutExpired:
            say(f"{self.name}: no end {timeout} s after SIGTERM; SIGKILL")
            self.proc.kill()
            self.proc.wait()
            killed = True
        self.stopped = (time.time() - begun, self.proc.returncode, killed)

    def is_ready(self):
        if self.ready is None:
            return True
        if not self.ready_in_output:
            return bool(self.log_lines(self.ready))
        try:
            with open(os.path.join(self.folder, f"{self.name}.out"), errors="replace") as f:
                return re.search(self.ready, f.read()) is not None
        except OSError:
            return False

    def wait_end(self, timeout):
        """Waits for a program that ends by itself; its end is noted as a stop."""
        self.may_end = True
        begun = time.time()
        try:
            self.proc.wait(timeout)
        except subprocess.TimeoutExpired:
            return False
        self.stopped = (time.time() - begun, self.proc.returncode, False)
        return True

    def log_lines(self, pattern):
        """Lines of the program's logs (every file under Logs/) that match `pattern`."""
        hits = []
        regex = re.compile(pattern)
        for root, _, files in os.walk(os.path.join(self.folder, "Logs")):
            for name in files:
                try:
                    with open(os.path.join(root, name), encoding="utf-8", errors="replace") as f:
                        hits += [line.rstrip("\n") for line in f if regex.search(line)]
                except OSError:
                    pass
        return hits


def firebird_credentials():
    user = os.environ.get("ISC_USER")
    password = os.environ.get("ISC_PASSWORD")
    if user and password:
        return user, password
    path = os.environ.get("QV_FB_PASSWORD_FILE", "/etc/firebird/3.0/SYSDBA.password")
    values = {}
    with open(path) as f:
        for line in f:
            key, _, value = line.strip().partition("=")
            values[key] = value.strip("\"'")
    return values.get("ISC_USER") or "SYSDBA", values["ISC_PASSWORD"]


class DatabaseServer:
    """A Firebird server of the run's own (testing/db/private-firebird): own folder and port, so
    stopping or killing it disturbs no one else."""

    def __init__(self, root, folder):
        self.tool = os.path.join(root, "testing", "db", "private-firebird")
        self.folder = folder
        self.port = None
        self.outages = []  # as the broker's
        os.makedirs(folder, exist_ok=True)

    def start(self):
        # The port is chosen at the first start and kept: one below the outgoing range, which no
        # connection made while the server is down can take.
        first = [] if self.port else [str(free_port())]
        done = subprocess.run([self.tool, "start", self.folder] + first, capture_output=True, text=True)
        if done.returncode != 0:
            raise RuntimeError(f"the database server did not start: {done.stderr.strip()}")
        self.port = int(done.stdout.strip())
        if self.outages and self.outages[-1][1] is None:
            self.outages[-1][1] = time.time()

    def stop(self, note=True, kill=False):
        if note:
            self.outages.append([time.time(), None, "kill" if kill else "stop"])
        subprocess.run([self.tool, "kill" if kill else "stop", self.folder], check=False)

    @property
    def running(self):
        done = subprocess.run([self.tool, "status", self.folder], capture_output=True, text=True)
        return done.stdout.startswith("up")


class Database:
    """A fresh database of the schema for the device database server, dropped at the end; on
    `server` when given, else on the shared server."""

    def __init__(self, root, host, server=None):
        folder = os.path.join(server.folder, "data") if server else FB_DATA
        self.path = os.path.join(folder, f"qv-soak-{os.getpid()}.fdb")
        self.host = f"{host}/{server.port}" if server else host
        self.user, self.password = firebird_credentials()
        self.env = dict(os.environ, ISC_USER=self.user, ISC_PASSWORD=self.password)
        subprocess.run([os.path.join(root, "db", "create-database"), f"{self.host}:{self.path}"],
                       env=self.env, check=True, stdout=subprocess.DEVNULL)

    def execute(self, sql):
        subprocess.run(["isql-fb", "-q", f"{self.host}:{self.path}"], input=sql.encode(),
                       env=self.env, check=True, stdout=subprocess.DEVNULL)

    def values(self, sql, count):
        """The `count` whole numbers `sql` prints, or None when the database did not answer."""
        try:
            done = subprocess.run(["isql-fb", "-q", f"{self.host}:{self.path}"], input=sql,
                                  env=self.env, capture_output=True, text=True, timeout=60)
        except subprocess.TimeoutExpired:
            return None
        numbers = [int(v) for v in re.findall(r"^\s*(-?\d+)\s*$", done.stdout, re.M)]
        return numbers if done.returncode == 0 and len(numbers) == count else None

    def numbers(self, sql):
        """Every whole number `sql` prints, or None when the database did not answer."""
        try:
            done = subprocess.run(["isql-fb", "-q", f"{self.host}:{self.path}"], input=sql,
                                  env=self.env, capture_output=True, text=True, timeout=60)
        except subprocess.TimeoutExpired:
            return None
        if done.returncode != 0:
            return None
        return [int(v) for v in re.findall(r"^\s*(-?\d+)\s*$", done.stdout, re.M)]

    def drop(self):
        subprocess.run(["isql-fb", "-q", f"{self.host}:{self.path}"], input=b"DROP DATABASE;\n",
                       env=self.env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def program_files(name, broker_port, device_port, database, level, delay_buffer):
    broker = f"[ActiveMQ]\nIP=127.0.0.1\nPorta={broker_port}\n"
    console = "[Interface]\nUtilizar=True\nPortaConsole=0\n"
    connection = (f"FIB?Server={database.host};DATABASE={database.path};USERID={database.user};"
                  f"PASSWORD={database.password};CHARSET=ISO8859_1\n") if database else ""
    if name == "mistrel":
        return {
            "mistrel.dat": (f"[Log]\nLevel={level}\n" + broker + "Identificador=ServidorProcessos\n"
                            + console, 0o644),
            "mistrel.con": (connection, 0o600),
        }
    if name == "pellith":
        return {
            "pellith.dat": (f"[Log]\nLevel={level}\n" + broker + "Identificador=TarnwellHistorico\n"
                            + console, 0o644),
            "pellith.con": (connection, 0o600),
        }
    if name == "corvane":
        return {
            "corvane.dat": (f"[Log]\nLevel={level}\n" + broker + "Identificador=Tarnwell\n" + console, 0o644),
            "ConfigQuorvelServers.dat": ("[HABILITADO]\nTeclado=T\nMobile=F\n", 0o644),
            "corvane.con": (connection, 0o600),
        }
    if name == "stavrik":
        return {"stavrik.dat": (broker + "Identificador=TecladoVelmira\n" + f"[Log]\nLevel={level}\n"
                                + console, 0o644)}
    if name == "brondel":
        return {"brondel.dat": (broker + "Identificador=AtualizadorFirmware\n", 0o644),
                "brondel.con": (connection, 0o600)}
    if name == "wennick":
        watched = [n for n in WATCHED if n != "wennick"]
        servers = "".join(f"Servidor_{i}={n}\nMaxThr_{i}=1200\n" for i, n in enumerate(watched))
        return {"wennick.dat": (f"[Config]\nTempoVerificacao=1\n[Servidores]\nTotal={len(watched) - 1}\n"
                                + servers + console, 0o644)}
    return {"gastrow.dat": (f"[Configuracoes]\nPort={device_port}\nDelayBuffer={delay_buffer}\n"
                            f"[Log]\nLevel={level}\n" + broker + console, 0o644)}


def random_outages(broker, stop_event, first_after, min_up, max_up, min_down, max_down,
                   kill_share, failures, label="broker", gate=None, quiet=(0, 0)):
    """Stops and starts the broker (or the database server) at random until `stop_event` is set;
    leaves it up. With `gate`, it is cleared `quiet[0]` seconds before each stop and set again
    `quiet[1]` seconds after the start."""
    if stop_event.wait(first_after):
        return
    while True:
        down = math.exp(random.uniform(math.log(min_down), math.log(max_down)))
        kill = random.random() < kill_share
        if gate is not None:
            gate.clear()
            stop_event.wait(quiet[0])
        say(f"{label}: {'killing (SIGKILL)' if kill else 'stopping'} for {down:.0f} s")
        broker.stop(kill=kill)
        stop_event.wait(down)
        for attempt in range(1, 6):
            try:
                broker.start()
                break
            except RuntimeError as error:
                say(f"{label}: start {attempt} failed: {error}")
                if attempt == 5:
                    failures.append(f"{label} did not start again: {error}")
                    return
                time.sleep(10)
        say(f"{label}: up again ({broker.outages[-1][1] - broker.outages[-1][0]:.0f} s down)")
        if gate is not None:
            if stop_event.wait(quiet[1]):
                gate.set()
                return
            gate.set()
        if stop_event.wait(random.uniform(min_up, max_up)):
            return


def road_text(traffic, database, trackers):
    sent = traffic.sent()
    parts = [f"sent alarms {sent['alarms']} positions {sent['positions']} points {sent['points']}"]
    for stage, _, stored_n, lost_n, doubled_n in road.verdict(sent, road.stored(database, trackers)):
        parts.append(f"{stage} {'?' if stored_n is None else stored_n}"
                     + (f" (doubled {doubled_n})" if doubled_n else ""))
    return " | ".join(parts)


def outside_road_rows(database, trackers, reports, smtp, commands):
    """[(road, sent, arrived, lost, doubled)] of the roads that end at the outside peers; arrived
    and lost are None while the database cannot say what mistrel stored."""
    rows = []
    if smtp is not None and database is not None and trackers:
        codes = database.numbers(f"SET HEADING OFF;\nSELECT CODIGO FROM VEICULOS_ALARMES WHERE "
                                 f"CODIGOVEICULO BETWEEN 1 AND {trackers};\n")
        if codes is None:
            rows += [("DBClient reports", None, None, None, 0), ("e-mails", None, None, None, 0)]
        else:
            stored = set(codes)
            reported, lost, doubled, _ = reports.alarm_counts(stored)
            rows.append(("DBClient reports", len(stored), reported, lost, doubled))
            mailed, lost, doubled = outside.mail_counts(smtp.folder, len(stored))
            rows.append(("e-mails", len(stored), mailed, lost, doubled))
    if commands is not None:
        rows.append(("commands -> terminal",) + commands.counts())
    return rows


def road_verdict(rows, arrived_word, failures):
    """Prints each road's figures and notes a road that lost, gained or doubled anything."""
    for stage, sent_n, arrived_n, lost_n, doubled_n in rows:
        say(f"  {stage}: sent {sent_n}, {arrived_word} {arrived_n}, lost {lost_n}, doubled {doubled_n}")
        if arrived_n is None:
            failures.append(f"roads: {stage} could not be counted")
        elif lost_n:
            failures.append(f"roads: {stage}: {lost_n} lost" if lost_n > 0
                            else f"roads: {stage}: {-lost_n} more than sent")
        if doubled_n:
            failures.append(f"roads: {stage}: {doubled_n} {arrived_word} twice")


def numbers_in_buffer_files(folder, marker):
    """Message numbers waiting in the tunnel's buffer files (a hex dump of each message ends each
    line)."""
    pattern = re.compile(rb"\[[a-z]" + re.escape(marker.encode()) + rb"(\d+):")
    found = set()
    buffer_folder = os.path.join(folder, "buffer")
    if not os.path.isdir(buffer_folder):
        return found
    for name in os.listdir(buffer_folder):
        if not name.endswith((".buf", ".tbuf")):
            continue
        with open(os.path.join(buffer_folder, name), "rb") as f:
            for line in f:
                fields = line.split()
                try:
                    match = pattern.search(bytes.fromhex(fields[-1].decode())) if fields else None
                except ValueError:
                    match = None
                if match:
                    found.add(int(match.group(1)))
    return found


def outage_context(ms, outages):
    t = ms / 1000.0
    for stop, start, _ in outages:
        if start is not None and stop <= t <= start:
            return f"during the outage {now_text(stop)}-{now_text(start)}"
    before = [o for o in outages if o[0] <= t]
    if before:
        stop, start, _ = before[-1]
        return f"{t - (start or stop):.1f} s after the outage {now_text(stop)}-{now_text(start) if start else '?'}"
    return "before any outage"


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("minutes", nargs="?", type=float, default=10, help="sending time (default 10)")
    parser.add_argument("--build", default="build", help="build folder with the programs")
    parser.add_argument("--programs", default=PROGRAMS)
    parser.add_argument("--terminals", type=int, default=4,
                        help="simulated driver terminals taking numbered commands through stavrik")
    parser.add_argument("--trackers", type=int, default=4,
                        help="simulated trackers on the roads through the whole system (0: none; "
                             "needs corvane, mistrel and pellith)")
    parser.add_argument("--road-quiet", default="8:30",
                        help="seconds the roads stay quiet before a broker outage and after it, before:after")
    parser.add_argument("--devices", type=int, default=50)
    parser.add_argument("--period", type=float, default=1.0, help="seconds between a device's messages")
    parser.add_argument("--kinds", default="ab", help="message kinds, one letter per device in turn")
    parser.add_argument("--warm-up", type=float, default=60, help="seconds left out of the growth rule")
    parser.add_argument("--up", default="20:90", help="seconds the broker stays up between outages, min:max")
    parser.add_argument("--down", default="3:60", help="seconds of an outage, min:max")
    parser.add_argument("--kill", type=float, default=0.25,
                        help="share of the outages that kill the broker (SIGKILL) instead of stopping it")
    parser.add_argument("--drain", type=float, default=900, help="most seconds to wait for what is missing")
    parser.add_argument("--quiet", type=float, default=90,
                        help="the drain also ends when nothing arrived for this many seconds")
    parser.add_argument("--delay-buffer", type=int, default=20,
                        help="gastrow's pause in ms between messages replayed from its buffer files")
    parser.add_argument("--log-level", default="stDebug", help="the programs' [Log] Level")
    parser.add_argument("--shared-database", action="store_true",
                        help="corvane's database on the shared server, never stopped (default: a "
                             "server of the run's own, stopped and killed at random as the broker)")
    parser.add_argument("--seed", type=int, default=None)
    parser.add_argument("--keep", action="store_true", help="keep the run's folder even when it passed")
    args = parser.parse_args()

    root = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
    build = os.path.abspath(args.build)
    seed = args.seed if args.seed is not None else random.randrange(1 << 30)
    random.seed(seed)
    min_up, max_up = (float(v) for v in args.up.split(":"))
    min_down, max_down = (float(v) for v in args.down.split(":"))
    names = [n for n in args.programs.split(",") if n]
    trackers = args.trackers if {"corvane", "mistrel", "pellith"} <= set(names) else 0
    road_quiet = tuple(float(v) for v in args.road_quiet.split(":"))
    if "gastrow" not in names:
        sys.exit("soak: the tunnel server gastrow must run (the devices send through it)")
    marker = f"soak{os.getpid()}x"
    folder = tempfile.mkdtemp(prefix="qv-soak-")
    # The programs' single-instance locks, apart from any other run on the machine.
    os.environ["QV_LOCK_FOLDER"] = os.path.join(folder, "locks")
    os.makedirs(os.environ["QV_LOCK_FOLDER"], exist_ok=True)
    say(f"folder {folder}; seed {seed}; {args.devices} devices every {args.period:g} s for "
        f"{args.minutes:g} min; outages {args.down} s, up {args.up} s")

    failures = []
    broker = Broker(os.path.join(folder, "broker"))
    programs = []
    database = None
    db_server = None
    db_outage_thread = None
    devices = None
    subscriber = None
    ledger = Ledger()
    outage_stop = threading.Event()
    outage_thread = None
    device_server = None
    smtp = None
    reports = outside.Reports()
    reports_reader = None
    terminals = None
    commands = None
    firmware = None
    brondel = None
    outside_rows = None
    road_gate = threading.Event()
    road_gate.set()
    road_stop = threading.Event()
    traffic = None
    warm_up_end = None
    sending_end = math.inf
    try:
        broker.start()
        say(f"broker: STOMP on 127.0.0.1:{broker.port} (data {broker.folder}/data)")
        subscriber = Subscriber(broker.port, marker, ledger.message)
        subscriber.start()
        reports_reader = Subscriber(broker.port, marker, None, queue=outside.DBCLIENT_QUEUE,
                                    on_frame=reports.frame)
        reports_reader.start()
        device_port = free_port()
        if {"corvane", "mistrel", "pellith"} & set(names):
            if not args.shared_database:
                db_server = DatabaseServer(root, os.path.join(folder, "firebird"))
                db_server.start()
                say(f"database server: 127.0.0.1:{db_server.port} (folder {db_server.folder})")
            database = Database(root, os.environ.get("QV_FB_HOST", "127.0.0.1"), db_server)
            say(f"database {database.host}:{database.path}")
            if trackers:
                base = datetime.datetime.now().replace(microsecond=0) - datetime.timedelta(hours=6)
                database.execute(road.seed_sql(trackers, base.strftime("%Y-%m-%d %H:%M:%S")))
                history_base = (base - datetime.datetime(1899, 12, 30)).total_seconds() / 86400
                smtp = outside.CaptureServer(root, folder, free_port())
                database.execute(outside.seed_sql(smtp.port))
                end = time.time() + 20
                while not port_open(smtp.port):
                    if time.time() > end or smtp.proc.poll() is not None:
                        raise RuntimeError(f"the SMTP capture server did not start; see {folder}/smtp.out")
                    time.sleep(0.2)
                say(f"SMTP capture server: 127.0.0.1:{smtp.port} (mail in {smtp.folder})")
        binaries = {"corvane": os.path.join(build, "devicedb", "corvane"),
                    "gastrow": os.path.join(build, "tunnel", "gastrow"),
                    "mistrel": os.path.join(build, "processes", "mistrel"),
                    "pellith": os.path.join(build, "history", "pellith"),
                    "stavrik": os.path.join(build, "keyboard", "stavrik"),
                    "wennick": os.path.join(build, "watchdog", "wennick"),
                    "brondel": os.path.join(build, "firmware", "brondel")}

        def wait_ready(group):
            end = time.time() + 180
            for p in group:
                while not p.is_ready():
                    if time.time() > end or any(q.proc.poll() is not None for q in group):
                        raise RuntimeError(f"{p.name} did not start (no \"{p.ready}\")")
                    time.sleep(0.5)

        for name in names:
            files = program_files(name, broker.port, device_port, database, args.log_level,
                                  args.delay_buffer)
            if name == "brondel":
                if database is None:
                    raise RuntimeError("brondel needs the database (corvane, mistrel or pellith)")
                brondel = Program(name, os.path.join(folder, name), binaries[name], files,
                                  ready=r"Gerenciamento ActiveMQ Ok", ready_in_output=True)
                firmware = outside.Firmware(build, brondel.folder, device_port, args.minutes)
                brondel.args = firmware.arguments()
                brondel.env = firmware.environment()
                firmware.set_password(brondel.binary)
                continue
            program = Program(name, os.path.join(folder, name), binaries[name], files,
                              ready=None if name == "wennick" else BROKER_READY)
            program.start()
            programs.append(program)
            say(f"{name}: started (pid {program.proc.pid}) in {program.folder}")
        wait_ready(programs)
        say("every program's broker side is up")
        if "gastrow" in names:
            end = time.time() + 120
            while not port_open(device_port):
                if time.time() > end:
                    raise RuntimeError(f"gastrow does not listen on its device port {device_port}")
                time.sleep(0.5)
        seconds_left = args.minutes * 60 + args.drain + 900
        if "stavrik" in names and args.terminals > 0:
            terminals = outside.Terminals(build, folder, device_port, args.terminals, seconds_left)
            commands = outside.Commands(build, broker.port, terminals, reports, road_gate, road_stop, say)
        if brondel is not None:
            firmware.connect_unit(0, seconds_left)
            time.sleep(1)  # the unit logs in to the tunnel
            brondel.start()
            programs.append(brondel)
            say(f"brondel: started (pid {brondel.proc.pid}) in {brondel.folder}, campaign for "
                f"{', '.join(s for s, _ in outside.FIRMWARE_UNITS)}")
            wait_ready([brondel])
        if trackers:
            out = open(os.path.join(folder, "device-server.out"), "ab")
            device_server = subprocess.Popen(
                [os.path.join(build, "testing", "peers", "device_server", "qv-device-server"),
                 "--port", str(broker.port)], stdout=out, stderr=subprocess.STDOUT,
                stdin=subprocess.DEVNULL, start_new_session=True)
            out.close()
            traffic = road.Road(build, device_port, broker.port, trackers, history_base, road_gate,
                                road_stop, say)

        devices = subprocess.Popen(
            [os.path.join(build, "testing", "soak", "qv-soak-devices"), "--port", str(device_port),
             "--devices", str(args.devices), "--period", str(args.period),
             "--seconds", str(args.minutes * 60), "--marker", marker, "--kinds", args.kinds],
            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, start_new_session=True)

        def read_devices():
            for line in devices.stdout:
                ledger.device_line(line)

        reader = threading.Thread(target=read_devices, name="devices", daemon=True)
        reader.start()
        if traffic is not None:
            time.sleep(2)  # the stand-in subscribes
            traffic.start()
        if commands is not None:
            commands.start()
        started = time.time()
        warm_up_end = started + args.warm_up
        outage_thread = threading.Thread(
            target=random_outages, name="outages",
            args=(broker, outage_stop, min(args.warm_up, args.minutes * 30), min_up, max_up,
                  min_down, max_down, args.kill, failures, "broker",
                  road_gate if traffic else None, road_quiet), daemon=True)
        outage_thread.start()
        if db_server is not None:
            db_outage_thread = threading.Thread(
                target=random_outages, name="database outages",
                args=(db_server, outage_stop, min(args.warm_up, args.minutes * 30) * 1.5, min_up,
                      max_up, min_down, max_down, args.kill, failures, "database"), daemon=True)
            db_outage_thread.start()

        def report(minute):
            parts = []
            for p in programs:
                figures = p.samples[-1][1:] if p.samples and p.ended is None else None
                parts.append(f"{p.name} rss {figures[0]:.1f} MB thr {figures[1]} fd {figures[2]}"
                             if figures else f"{p.name} ENDED")
            sent, received, missing, doubled, _ = ledger.counts()
            say(f"min {minute:>3} | " + " | ".join(parts) +
                f" | sent {sent} received {received} missing {missing} doubled {doubled}"
                f" | broker {'up' if broker.running else 'down'}, outages {len(broker.outages)}"
                + (f" | database outages {len(db_server.outages)}" if db_server else ""))
            if traffic is not None:
                say(f"min {minute:>3} | roads: " + road_text(traffic, database, trackers))
            rows = outside_road_rows(database, trackers, reports, smtp, commands)
            if rows:
                say(f"min {minute:>3} | outside: " + " | ".join(
                    f"{r[0]} {'?' if r[2] is None else r[2]}/{r[1]}"
                    + (f" (doubled {r[4]})" if r[4] else "") for r in rows))

        next_sample = started
        next_report = started + 60
        minute = 0
        while devices.poll() is None:
            if time.time() >= next_sample:
                for p in programs:
                    p.sample()
                next_sample += 10
            if time.time() >= next_report:
                minute += 1
                report(minute)
                next_report += 60
            time.sleep(0.2)
        reader.join(10)
        road_stop.set()
        if traffic is not None:
            traffic.join(120)
        if commands is not None:
            commands.join(120)
        sending_end = time.time()
        if devices.returncode != 0:
            failures.append(f"the devices ended with {devices.returncode}: {devices.stderr.read().strip()}")
        outage_stop.set()
        outage_thread.join()
        if db_outage_thread is not None:
            db_outage_thread.join()
        if not broker.running:
            broker.start()
        if db_server is not None and not db_server.running:
            db_server.start()
        say(f"devices done; draining (broker up; at most {args.drain:g} s, or {args.quiet:g} s "
            f"without an arrival)")
        drain_start = time.time()
        roads_done = traffic is None
        next_road_check = 0
        while time.time() < drain_start + args.drain:
            if not roads_done and time.time() >= next_road_check:
                rows = road.verdict(traffic.sent(), road.stored(database, trackers))
                rows += outside_road_rows(database, trackers, reports, smtp, commands)
                roads_done = all(r[3] == 0 for r in rows) and (commands is None or commands.quiet())
                next_road_check = time.time() + 10
            missing = ledger.counts()[2]
            if not roads_done:
                missing += 1
            quiet = time.time() - max(ledger.last_arrival, drain_start)
            if missing == 0 and quiet > 5:
                break  # a few seconds more for late doubles
            if quiet > args.quiet and roads_done:
                say(f"drain: nothing arrived for {quiet:.0f} s")
                break
            if time.time() >= next_sample:
                for p in programs:
                    p.sample()
                next_sample += 10
            time.sleep(0.5)
        for p in programs:
            p.sample()
        say(f"drain took {time.time() - drain_start:.0f} s")
        if brondel is not None:
            say("firmware: the second unit is connected now; brondel ends its campaign")
            database.execute(f"UPDATE DISPOSITIVOS SET CONECTADO = 'T' WHERE CODIGO = "
                             f"{outside.FIRMWARE_UNITS[1][1]};\nCOMMIT;\n")
            firmware.connect_unit(1, 300)
            if brondel.wait_end(300):
                say(f"brondel: ended by itself with {brondel.proc.returncode}")
            else:
                brondel.may_end = False
                say("brondel: the campaign did not end in 300 s")
        for p in programs:
            say(f"{p.name}: open descriptors after the drain (devices gone): {p.descriptors()}")
        minute += 1
        report(minute)
    except (RuntimeError, OSError, subprocess.CalledProcessError) as error:
        failures.append(str(error))
    finally:
        road_stop.set()
        outage_stop.set()
        if outage_thread is not None:
            outage_thread.join()
        if db_outage_thread is not None:
            db_outage_thread.join()
        if devices is not None and devices.poll() is None:
            devices.terminate()
            devices.wait()
        road_rows = None
        if traffic is not None:
            if db_server is not None and not db_server.running:
                db_server.start()
            road_rows = road.verdict(traffic.sent(), road.stored(database, trackers))
            outside_rows = outside_road_rows(database, trackers, reports, smtp, commands)
        if device_server is not None:
            device_server.terminate()
            device_server.wait(30)
        for p in programs:
            p.sample()
            p.stop()
        if subscriber is not None:
            subscriber.stop()
        if reports_reader is not None:
            reports_reader.stop()
        if terminals is not None:
            terminals.stop()
        if firmware is not None:
            firmware.stop_units()
        if smtp is not None:
            smtp.stop()
        broker.stop(note=False)
        if database is not None:
            if db_server is not None and not db_server.running:
                db_server.start()
            database.drop()
        if db_server is not None:
            db_server.stop(note=False)

    # ---- verdict
    sent, received, lost_count, doubled_count, extra = ledger.counts()
    for label, server in (("broker", broker), ("database", db_server)):
        if server is not None:
            kinds = [how for _, _, how in server.outages]
            say(f"{label} outages: stopped {kinds.count('stop')}, killed {kinds.count('kill')}")
    down = sum((start or time.time()) - stop for stop, start, _ in broker.outages)
    say(f"broker outages: {len(broker.outages)}, {down:.0f} s down in all: " +
        ", ".join(f"{now_text(a)}-{now_text(b) if b else '?'} ({how})" for a, b, how in broker.outages))
    if db_server is not None:
        db_down = sum((start or time.time()) - stop for stop, start, _ in db_server.outages)
        say(f"database outages: {len(db_server.outages)}, {db_down:.0f} s down in all: " +
            ", ".join(f"{now_text(a)}-{now_text(b) if b else '?'} ({how})"
                      for a, b, how in db_server.outages))
        corvane = next((p for p in programs if p.name == "corvane"), None)
        if corvane is not None:
            say(f"corvane: {len(corvane.log_lines(r'Conexão Restaurada'))} lines of a restored "
                f"database connection, {len(corvane.log_lines(r'ERRO CRÍTICO'))} critical-error lines")
    say(f"messages: sent {sent} (not sent for want of a connection: {ledger.unsent}), "
        f"received {received}, lost {lost_count}, doubled {doubled_count}, "
        f"sent again by a program and dropped by id {ledger.resent}, "
        f"redelivered by the broker {ledger.redelivered}, unknown numbers {extra}")
    if lost_count:
        lost = ledger.lost()
        failures.append(f"{lost_count} messages lost")
        tunnel = next((p for p in programs if p.name == "gastrow"), None)
        if tunnel:
            buffered = set(lost) & numbers_in_buffer_files(tunnel.folder, marker)
            say(f"  of the lost messages, {len(buffered)} are still in gastrow's buffer files "
                f"(not replayed by the end of the drain)")
        for n in lost[:40]:
            serial, ms = ledger.sent[n]
            say(f"  lost #{n} from {serial} sent {now_text(ms / 1000)}.{ms % 1000:03d}, "
                f"{outage_context(ms, broker.outages)}")
        if len(lost) > 40:
            say(f"  ... and {len(lost) - 40} more (numbers {lost[40]}..{lost[-1]})")
    if road_rows is not None:
        say(f"roads: {traffic.sent()}")
        road_verdict(road_rows, "stored", failures)
    if outside_rows is not None:
        road_verdict(outside_rows, "arrived", failures)
        say(f"  (DBClient messages redelivered by the broker {reports.redelivered})")
    if commands is not None:
        say(f"  commands: put again after a failed end {commands.put_again}, without an end report "
            f"{commands.stuck}, not handed over {commands.failed_sends}; terminal reconnections "
            f"{terminals.events}")
    if firmware is not None:
        received_bytes = firmware.received()
        for serial, line in sorted(firmware.outcome().items()):
            say(f"  firmware: brondel's last line for {serial}: {line}")
        say(f"  firmware -> units: {len(outside.FIRMWARE_UNITS)} units, image bytes received "
            + ", ".join(f"{s} {n}" for s, n in sorted(received_bytes.items()))
            + f" (image {outside.FIRMWARE_IMAGE_BYTES})")
        short = [s for s, n in received_bytes.items() if n < outside.FIRMWARE_IMAGE_BYTES]
        if short:
            failures.append(f"firmware: {', '.join(short)} did not receive the whole image")
    if doubled_count:
        failures.append(f"{doubled_count} messages doubled")
        for n, ids in ledger.doubled()[:40]:
            serial, ms = ledger.sent.get(n, ("?", 0))
            arrivals = ", ".join(f"{now_text(t / 1000)} ({mid})" for mid, t in ids.items())
            say(f"  doubled #{n} from {serial}, arrived {arrivals}")
    for p in programs:
        if p.ended:
            failures.append(f"{p.name} ended by itself at {now_text(p.ended[0])} with {p.ended[1]}")
        elif p.stopped:
            seconds, status, killed = p.stopped
            say(f"{p.name}: " + ("ended by itself" if p.may_end else
                                 f"stopped by SIGTERM in {seconds:.1f} s") + f", exit status {status}")
            if killed:
                failures.append(f"{p.name} did not end after SIGTERM")
            elif status != 0:
                failures.append(f"{p.name} ended with exit status {status} after SIGTERM")
        dropped = p.log_lines(r"descartad|Não foi possível adicionar")
        if dropped:
            say(f"{p.name}: {len(dropped)} log lines about dropped messages, first: {dropped[0]}")
        if p.samples:
            first, last = p.samples[0], p.samples[-1]
            say(f"{p.name}: rss {first[1]:.1f} -> {last[1]:.1f} MB, threads {first[2]} -> {last[2]}, "
                f"descriptors {first[3]} -> {last[3]} ({len(p.samples)} samples)")
        if warm_up_end is not None:
            for name, a, b in growth(p.samples, warm_up_end, sending_end):
                failures.append(f"{p.name}: {name} grew from {a:.1f} to {b:.1f} (first to last third)")
    # ---- summary: what the issue of a whole-system soak asks for, in one block
    say("summary, per road: sent / arrived / lost / doubled")
    summary = [("tunnel messages", sent, received, lost_count, doubled_count)]
    summary += [tuple(r) for r in (road_rows or []) + (outside_rows or [])]
    if firmware is not None:
        whole = [s for s, n in firmware.received().items() if n >= outside.FIRMWARE_IMAGE_BYTES]
        twice = [s for s, n in firmware.received().items() if n > outside.FIRMWARE_IMAGE_BYTES]
        units = len(outside.FIRMWARE_UNITS)
        summary.append(("firmware images -> units", units, len(whole), units - len(whole), len(twice)))
        if twice:
            failures.append(f"firmware: {', '.join(twice)} received image pieces twice")
    for stage, sent_n, arrived_n, lost_n, doubled_n in summary:
        say(f"  {stage:<24} {sent_n!s:>7} {arrived_n!s:>7} {lost_n!s:>5} {doubled_n!s:>5}")
    for label, server in (("broker", broker), ("database", db_server)):
        if server is not None:
            kinds = [how for _, _, how in server.outages]
            say(f"summary, outages: {label} stopped {kinds.count('stop')}, killed {kinds.count('kill')}")
    say("summary, per program at start -> end: memory (RSS MB), threads, descriptors; stop")
    for p in programs:
        if p.samples:
            first, last = p.samples[0], p.samples[-1]
            end = ("ended by itself" if p.may_end else "SIGTERM") if p.stopped else "not stopped"
            status = p.stopped[1] if p.stopped else None
            say(f"  {p.name:<8} {first[1]:6.1f} -> {last[1]:6.1f}  {first[2]:3} -> {last[2]:3}  "
                f"{first[3]:4} -> {last[3]:4}  {end}, exit {status}")
    if failures:
        for f in failures:
            say(f"FAIL: {f}")
        say(f"run folder kept: {folder}")
        return 1
    say("PASS")
    if args.keep:
        say(f"run folder kept: {folder}")
    else:
        shutil.rmtree(folder, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
