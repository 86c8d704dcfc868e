"""pelrin against curl, and against the floor, on loopback (run by scripts/bench).

Every workload runs its programs in turn, A/B/A/B, each run a whole process
started by scripts/measure.c: wall time from spawn to exit, CPU time (user +
system) and peak resident memory from wait4(2), the numbers /usr/bin/time
prints but with microsecond resolution (time's own are in hundredths of a
second, too coarse for runs of a few milliseconds). Medians are printed,
and pelrin's over curl's.

Servers: Postfix's smtp-sink with ESMTP off for plain SMTP on port 25 (so
neither client offers a password); aiosmtpd (tests/mailserver.py) for TLS
from the first byte and for STARTTLS on port 25, both with AUTH PLAIN and a
throwaway CA. "system store": the CA is added to OpenSSL's default bundle
and hashed directory as update-ca-certificates adds one (copies bound over
the real paths, in this process's private mount namespace); "CA file": both
clients are pointed at the CA's file alone (SSL_CERT_FILE, --cacert).

The 50 MiB attachment has two floors: the raw sender, which hands the
pre-built message to the kernel with sendfile(2), and the encoding floor,
which reads the file and base64-encodes it as it sends (OpenSSL's
EVP_EncodeBlock, 57-byte lines, 256 KiB writes): the least a sender that
reads the file itself must spend.

Runs inside private network and mount namespaces; every server listens on
127.0.0.1 only. PELRIN_BENCH_QUICK=1 (or --quick): fewer runs. --big: only
the 50 MiB attachment. --idle: 3 s of idle before each run, as a cron job
starts on a machine that was doing nothing. --gib: peak memory with a 1 GiB
attachment too. PELRIN_BENCH_BASE=PATH: another pelrin build run in the
same rounds ("before"), for a comparison on the same load.
"""

import binascii
import email.message
import email.policy
import email.utils
import os
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests"))
import mailserver  # noqa: E402

QUICK = os.environ.get("PELRIN_BENCH_QUICK") == "1" or "--quick" in sys.argv
# --big: the 50 MiB attachment alone, for work on reading and encoding.
BIG_ONLY = "--big" in sys.argv
IDLE = "--idle" in sys.argv
IDLE_SECONDS = 3
GIB = "--gib" in sys.argv
GIB_RUNS = 1 if QUICK else 3
SMALL_RUNS = 7 if QUICK else 51
# smtp-sink takes 50 MiB in about 0.3 s or 0.4 s from one run to the next,
# whichever the client: enough runs that the medians fall in the same mode.
BIG_RUNS = 2 if QUICK else 15
GROWTH_RUNS = 1 if QUICK else 3
GROWTH_MIB = (1, 10, 100)
BIG_MIB = 50

ACCOUNT = ("bench@example.test", "bench-pass#1")
RCPT = "to@example.test"
SUBJECT = "Nightly report"
BODY = "All jobs finished.\nNext run at 02:00.\n"
MIB = 1 << 20


class Run:
    def __init__(self, wall, cpu, peak_kib):
        self.wall, self.cpu, self.peak = wall, cpu, peak_kib * 1024


def measure(argv, env, log):
    """Runs argv to its end through scripts/measure.c; standard output and
    error go to log."""
    out = subprocess.run([MEASURE, log, *argv], env=env, stdin=subprocess.DEVNULL,
                         capture_output=True, check=True, timeout=300).stdout.split()
    wall, cpu, peak, status = float(out[0]), float(out[1]), int(out[2]), int(out[3])
    if status != 0:
        with open(log, "rb") as f:
            sys.exit(f"bench: {' '.join(argv)} failed:\n{f.read().decode(errors='replace')}")
    return Run(wall, cpu, peak)


def paired(programs, runs):
    """programs: name -> (argv, env). One warm-up run each, then runs rounds
    of each program in turn, each run after IDLE_SECONDS of idle with
    --idle. Each round starts one program further on, so that no program
    always follows the same one: the run before changes a run's time (a
    small plain send first in its round, after the floor and curl, took 1.4
    times as long as the same send second). Returns name -> [Run]."""
    log = os.path.join(WORK, "run.log")
    for argv, env in programs.values():
        measure(argv, env, log)
    out = {name: [] for name in programs}
    names = list(programs)
    for round_ in range(runs):
        start = round_ % len(names)
        for name in names[start:] + names[:start]:
            argv, env = programs[name]
            if IDLE:
                time.sleep(IDLE_SECONDS)
            out[name].append(measure(argv, env, log))
    return out


def med(runs, field):
    return statistics.median(getattr(r, field) for r in runs)


def ms(seconds):
    return f"{seconds * 1e3:8.1f} ms"


def mib(n):
    return f"{n / MIB:7.1f} MiB"


def ratios_of(p, b):
    return {f: med(p, f) / med(b, f) for f in ("wall", "cpu", "peak")}


def report(title, results, base="curl"):
    """Prints medians of each program and pelrin over base (and over the
    build before, when there is one: its ratios under "before")."""
    print(f"\n{title}")
    for name, runs in results.items():
        print(f"  {name:8} wall {ms(med(runs, 'wall'))}   cpu {ms(med(runs, 'cpu'))}"
              f"   peak {mib(med(runs, 'peak'))}")
    ratios = ratios_of(results["pelrin"], results[base])
    print(f"  pelrin/{base}: wall {ratios['wall']:.2f}   cpu {ratios['cpu']:.2f}"
          f"   peak {ratios['peak']:.2f}")
    if "before" in results:
        ratios["before"] = ratios_of(results["pelrin"], results["before"])
        r = ratios["before"]
        print(f"  pelrin/before: wall {r['wall']:.3f}   cpu {r['cpu']:.3f}   peak {r['peak']:.3f}")
    return ratios


def wait_for_port(port, proc):
    deadline = time.monotonic() + 10
    while time.monotonic() < deadline:
        if proc.poll() is not None:
            sys.exit(f"bench: smtp-sink ended with status {proc.returncode}")
        with socket.socket() as s:
            if s.connect_ex(("127.0.0.1", port)) == 0:
                return
        time.sleep(0.02)
    sys.exit("bench: smtp-sink didn't listen on port 25")


class SmtpSink:
    """Postfix's smtp-sink on 127.0.0.1:25: takes every message and drops
    it. -e: no ESMTP (EHLO refused, so HELO and no AUTH); -u: the user it
    runs as once it has its socket."""

    def __enter__(self):
        self.proc = subprocess.Popen(["smtp-sink", "-e", "-u", "nobody", "127.0.0.1:25", "64"],
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        wait_for_port(25, self.proc)
        return self

    def __exit__(self, *exc):
        self.proc.terminate()
        self.proc.wait(timeout=10)


def write_message(path, attachment=None):
    """The message pelrin composes for the same options, pre-built (CRLF,
    base64 attachment), for curl and the floor."""
    msg = email.message.EmailMessage(policy=email.policy.SMTP)
    msg["From"] = ACCOUNT[0]
    msg["To"] = RCPT
    msg["Subject"] = SUBJECT
    msg["Date"] = email.utils.formatdate(localtime=True)
    msg["Message-ID"] = email.utils.make_msgid(domain="example.test")
    msg.set_content(BODY, cte="quoted-printable")
    if attachment:
        with open(attachment, "rb") as f:
            msg.add_attachment(f.read(), maintype="application", subtype="octet-stream",
                               filename=os.path.basename(attachment))
    data = msg.as_bytes()
    with open(path, "wb") as f:
        f.write(data)
    # The floor's copy: dot-stuffed (RFC 5321 4.5.2) and ended.
    stuffed = data.replace(b"\r\n.", b"\r\n..")
    if stuffed.startswith(b"."):
        stuffed = b"." + stuffed
    if not stuffed.endswith(b"\r\n"):
        stuffed += b"\r\n"
    with open(path + ".floor", "wb") as f:
        f.write(stuffed + b".\r\n")
    if attachment:
        # The encoding floor's pieces: what comes before the attachment's
        # base64 lines, and what after them.
        with open(attachment, "rb") as f:
            raw = f.read()
        lines = b"".join(binascii.b2a_base64(raw[i:i + 57], newline=False) + b"\r\n"
                         for i in range(0, len(raw), 57))
        at = stuffed.index(lines)
        with open(path + ".head", "wb") as f:
            f.write(stuffed[:at])
        with open(path + ".tail", "wb") as f:
            f.write(stuffed[at + len(lines):] + b".\r\n")
    return path


def random_file(mebibytes):
    path = os.path.join(WORK, f"random-{mebibytes}MiB.bin")
    with open(path, "wb") as f:
        for _ in range(mebibytes):
            f.write(os.urandom(MIB))
    return path


class Clients:
    """The command lines of pelrin, curl and the floor for one server."""

    def __init__(self, pki):
        self.pki = pki
        self.base_env = {k: v for k, v in os.environ.items()
                         if k not in ("SSL_CERT_FILE", "SSL_CERT_DIR")}

    def pelrin(self, server, ca_file=False, attachment=None, binary=None):
        folder = tempfile.mkdtemp(dir=WORK)
        prog = mailserver.Program(folder, mailserver.ini(*ACCOUNT, server),
                                  ca_file=self.pki.ca if ca_file else None)
        if binary:
            shutil.copy2(binary, prog.path)
        env = dict(self.base_env, **({"SSL_CERT_FILE": self.pki.ca} if ca_file else {}))
        argv = [prog.path, "-s", SUBJECT, "-t", BODY, "-r", RCPT]
        if attachment:
            argv += ["-a", attachment]
        return argv, env

    def curl(self, url, message, ca_file=False, login=False, starttls=False):
        argv = ["/usr/bin/curl", "-sS", "--url", url, "--mail-from", ACCOUNT[0],
                "--mail-rcpt", RCPT, "--upload-file", message]
        if login:
            argv += ["--user", f"{ACCOUNT[0]}:{ACCOUNT[1]}", "--login-options", "AUTH=PLAIN"]
        if starttls:
            argv.append("--ssl-reqd")
        if ca_file:
            argv += ["--cacert", self.pki.ca]
        return argv, self.base_env

    def floor(self, message):
        return [FLOOR, "25", ACCOUNT[0], RCPT, message + ".floor"], self.base_env

    def encoding_floor(self, message, attachment):
        return [FLOOR, "--encode", "25", ACCOUNT[0], RCPT, message + ".head", attachment,
                message + ".tail"], self.base_env

    def both(self, server, ca_file=False, attachment=None):
        """pelrin, and the build before when there is one."""
        out = {"pelrin": self.pelrin(server, ca_file, attachment)}
        if BASE:
            out["before"] = self.pelrin(server, ca_file, attachment, binary=BASE)
        return out


def main():
    global WORK
    with tempfile.TemporaryDirectory(prefix="pelrin-bench-") as WORK:
        pki_dir = os.path.join(WORK, "pki")
        os.mkdir(pki_dir)
        pki = mailserver.Pki(pki_dir)
        cert = pki.server_cert("localhost", mailserver.LOOPBACK_NAMES)
        clients = Clients(pki)
        small = write_message(os.path.join(WORK, "small.eml"))
        print(f"pelrin {os.environ['PELRIN_BIN']}" + (f", before {BASE}" if BASE else "") +
              f"; {SMALL_RUNS} paired runs per small workload, {BIG_RUNS} for {BIG_MIB} MiB"
              + (f", each after {IDLE_SECONDS} s of idle" if IDLE else "") + "; medians")
        summary = {}

        if not BIG_ONLY:
            with SmtpSink():
                plain = paired({
                    **clients.both("127.0.0.1:25"),
                    "curl": clients.curl("smtp://127.0.0.1:25", small),
                    "floor": clients.floor(small),
                }, SMALL_RUNS)
                summary["plain"] = report("small message, plain SMTP (smtp-sink, ESMTP off)", plain)
                plain_pelrin = plain["pelrin"]

            store_dir = tempfile.mkdtemp(dir=WORK)
            with mailserver.SystemStore(store_dir, pki.ca, in_file=True, in_dir=True):
                for ca_file in (False, True):
                    trust = "CA file" if ca_file else "system store"
                    with mailserver.MailServer(*cert, mode="tls", account=ACCOUNT) as srv:
                        summary[f"tls {trust}"] = report(
                            f"small message, TLS from the first byte, AUTH PLAIN (aiosmtpd), {trust}",
                            paired({
                                **clients.both(f"localhost:{srv.port}", ca_file),
                                "curl": clients.curl(f"smtps://localhost:{srv.port}", small, ca_file,
                                                     login=True),
                            }, SMALL_RUNS))
                    with mailserver.MailServer(*cert, mode="starttls", account=ACCOUNT,
                                               port=25) as srv:
                        summary[f"starttls {trust}"] = report(
                            f"small message, STARTTLS on port 25, AUTH PLAIN (aiosmtpd), {trust}",
                            paired({
                                **clients.both("localhost:25", ca_file),
                                "curl": clients.curl("smtp://localhost:25", small, ca_file,
                                                     login=True, starttls=True),
                            }, SMALL_RUNS))

        sizes = [BIG_MIB] if BIG_ONLY else sorted(set(GROWTH_MIB) | {BIG_MIB})
        files = {n: random_file(n) for n in sizes}
        with SmtpSink():
            big = write_message(os.path.join(WORK, "big.eml"), files[BIG_MIB])
            results = paired({
                **clients.both("127.0.0.1:25", attachment=files[BIG_MIB]),
                "curl": clients.curl("smtp://127.0.0.1:25", big),
                "floor": clients.floor(big),
                "encfloor": clients.encoding_floor(big, files[BIG_MIB]),
            }, BIG_RUNS)
            for suffix in ("", ".floor", ".head", ".tail"):
                os.remove(big + suffix)
            title = f"{BIG_MIB} MiB random attachment, plain SMTP (smtp-sink)"
            if IDLE:
                title += f", each run after {IDLE_SECONDS} s of idle"
            summary["big"] = report(title, results)
            f, e = results["floor"], results["encfloor"]
            big_ratios = {}
            for name in ("pelrin", "before"):
                if name not in results:
                    continue
                p = results[name]
                big_ratios[name] = (med(p, "wall") / med(f, "wall"), med(p, "cpu") / med(e, "cpu"))
                print(f"  {name}/floor: wall {big_ratios[name][0]:.2f}   cpu "
                      f"{med(p, 'cpu') / med(f, 'cpu'):.2f};   {name}/encfloor: wall "
                      f"{med(p, 'wall') / med(e, 'wall'):.2f}   cpu {big_ratios[name][1]:.2f}")
            p = results["pelrin"]
            floor_ratio, encoding_ratio = big_ratios["pelrin"]
            for name, runs in results.items():
                walls = [r.wall for r in runs]
                print(f"  {name:8} wall from {ms(min(walls)).strip()} to {ms(max(walls)).strip()}")
            # The server's speed varies more from run to run than pelrin's
            # own work weighs: the fastest runs show that work with the least
            # of the server's noise.
            fastest = min(r.wall for r in p) / min(r.wall for r in f)
            print(f"  pelrin/floor, fastest runs: wall {fastest:.2f}")
            print(f"  pelrin peak {mib(med(p, 'peak')).strip()} = "
                  f"{med(p, 'peak') / (BIG_MIB * MIB):.2f} x the file")

            gib_peak = None
            if GIB:
                huge = random_file(1024)
                gib = paired(clients.both("127.0.0.1:25", attachment=huge), GIB_RUNS)
                os.remove(huge)
                print("\n1 GiB random attachment, plain SMTP (smtp-sink)")
                for name, runs in gib.items():
                    peak = med(runs, "peak")
                    big_peak = med(results[name], "peak")
                    print(f"  {name:8} wall {ms(med(runs, 'wall'))}   cpu {ms(med(runs, 'cpu'))}"
                          f"   peak {mib(peak)}   growth from {BIG_MIB} MiB: "
                          f"{(peak - big_peak) / (1024 - BIG_MIB) / MIB:.3f} MiB per MiB")
                gib_peak = med(gib["pelrin"], "peak")

            if not BIG_ONLY:
                # Per MiB: the whole run over its size, and what each step up in
                # size added over the step below (from the small message at 0 MiB),
                # which stays flat when the cost is linear.
                print("\ngrowth: pelrin with a random attachment, plain SMTP (smtp-sink);"
                      " per MiB: whole run / size, and added / MiB added since the size before")
                print(f"  {'size':>7}  {'wall':>11} {'cpu':>11} {'peak':>11}"
                      f"   {'wall/MiB':>9} {'cpu/MiB':>9} {'peak/MiB':>9}"
                      f"   {'+wall':>9} {'+cpu':>9} {'+peak':>9}")
                before = (0, *(med(plain_pelrin, f) for f in ("wall", "cpu", "peak")))
                for n in GROWTH_MIB:
                    runs = paired({"pelrin": clients.pelrin("127.0.0.1:25", attachment=files[n])},
                                  GROWTH_RUNS)["pelrin"]
                    w, c, k = med(runs, "wall"), med(runs, "cpu"), med(runs, "peak")
                    d = n - before[0]
                    print(f"  {n:4} MiB  {ms(w)} {ms(c)} {mib(k)}"
                          f"   {w * 1e3 / n:6.2f} ms {c * 1e3 / n:6.2f} ms {k / MIB / n:5.2f} MiB"
                          f"   {(w - before[1]) * 1e3 / d:6.2f} ms {(c - before[2]) * 1e3 / d:6.2f} ms"
                          f" {(k - before[3]) / MIB / d:5.2f} MiB")
                    before = (n, w, c, k)

        print("\ntargets (pelrin/curl unless said)")
        checks = []
        if not BIG_ONLY:
            tls = summary["tls system store"]
            checks += [
                ("TLS small message, system store: wall <= 0.5", tls["wall"], 0.5),
                ("TLS small message, system store: cpu <= 0.5", tls["cpu"], 0.5),
                ("plain small message: wall <= 0.6", summary["plain"]["wall"], 0.6),
                ("plain small message: cpu <= 0.6", summary["plain"]["cpu"], 0.6),
            ]
        after_idle = " after idle" if IDLE else " back to back"
        checks += [
            (f"{BIG_MIB} MiB attachment{after_idle}: wall <= 1.10 x the floor", floor_ratio, 1.10),
            (f"{BIG_MIB} MiB attachment{after_idle}: cpu <= 1.5 x the encoding floor",
             encoding_ratio, 1.5),
            (f"{BIG_MIB} MiB attachment: peak <= 16 MiB (peak/16 MiB)",
             med(p, "peak") / (16 * MIB), 1.0),
        ]
        if gib_peak is not None:
            checks.append(("1 GiB attachment: peak <= 16 MiB (peak/16 MiB)", gib_peak / (16 * MIB),
                           1.0))
        if BASE and not BIG_ONLY:
            for name in ("plain", "tls system store", "tls CA file", "starttls system store",
                         "starttls CA file"):
                for field in ("wall", "cpu"):
                    value = summary[name]["before"][field]
                    checks.append((f"{name} small message: {field} within 3 % of before "
                                   f"(|pelrin/before - 1| <= 0.03)", abs(value - 1), 0.03))
        for text, value, limit in checks:
            print(f"  {'met   ' if value <= limit else 'MISSED'} {text}: {value:.2f}")


if __name__ == "__main__":
    if os.geteuid() != 0:
        sys.exit("bench: run as root (port 25 and bind mounts, in namespaces of its own)")
    FLOOR = os.environ["PELRIN_BENCH_FLOOR"]
    BASE = os.environ.get("PELRIN_BENCH_BASE")
    MEASURE = os.environ["PELRIN_BENCH_MEASURE"]
    mailserver.enter_private_network(mounts=True)
    main()
