#!/usr/bin/env python3
"""Benchmark of `vlt start` on loopback, beside nginx serving a fixed answer of the same size.

Cache-hit requests per second and p99 latency at 1, 64 and 800 connections (wrk), the agent
and nginx each pinned to the same cores in the same run with the load generator on other cores,
over several rounds (each line gives the median, min and max); the agent on all server cores
against a second agent on the first of them alone, and nginx the same way (its workers one per
server core, then one worker alone) to show whether the load generator can drive the extra core:
each of those runs also gives the server's cores used and CPU time per answer, so a server that
was not the limit shows up as one that used less than its cores. Then the agent's resident
memory during a 60-second 800-connection run and with 21,000 cached 1 KiB secrets (1000 secrets in the default
client and in each of 20 role clients: the cache size and role limits are 1000 and 20).

Needs a build (build/bin/nimbra-keystead). wrk and nginx are Debian packages (wrk, nginx-light);
when missing they are installed here with apt-get, never started as a system service: nginx
runs in the foreground on its own configuration in a temporary directory. Never run in CI.

  python3 bench/agent/bench.py [--seconds 10] [--rounds 3] [--server-cpus 0,1] [--load-cpus 2,3]
      [--load-threads N] [--connections 1,64,800] [--scaling-connections 64] [--skip-rss]

Prints `ratio <metric> <median> min <min> max <max> rounds <n>` lines (requests per second,
milliseconds, unanswered requests, and the agent/nginx throughput and p99 ratios), and
`ratio <metric> <value>` lines for memory.
"""
import argparse
import concurrent.futures
import http.client
import json
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import urllib.parse

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
EXE = os.path.join(ROOT, "build", "bin", "nimbra-keystead")
TOKEN = "bench-ssrf-token"
ACCOUNT = "123456789012"
ROLES = [f"qrn:nimbra:iam::{ACCOUNT}:role/bench-{i:02d}" for i in range(20)]
SECRETS = [f"bench/s{i:04d}" for i in range(1000)]
HIT = "bench/hit"
KEY_ID = "NKSAEMULATORTEST0001"
SECRET_KEY = "emulator/test/secret/key+0001"


def ensure_tools():
    missing = [pkg for cmd, pkg in (("wrk", "wrk"), ("/usr/sbin/nginx", "nginx-light"))
               if shutil.which(cmd) is None]
    if not missing:
        return
    # Packages must not start their service: the usual policy hook refuses every start.
    hook = "/usr/sbin/policy-rc.d"
    added_hook = not os.path.exists(hook)
    if added_hook:
        with open(hook, "w") as f:
            f.write("#!/bin/sh\nexit 101\n")
        os.chmod(hook, 0o755)
    try:
        subprocess.run(["apt-get", "install", "-y", "--no-install-recommends", *missing],
                       check=True, stdout=subprocess.DEVNULL)
    finally:
        if added_hook:
            os.remove(hook)


def wait_for(predicate, seconds, what):
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        value = predicate()
        if value:
            return value
        time.sleep(0.05)
    raise SystemExit(f"{what} did not happen within {seconds} s")


def one_kib(seed):
    text = f"{seed}:" + "x" * 1024
    return text[:1024]


def start_emulator(tmp):
    fixtures = {
        "region": "us-east-1",
        "account_id": ACCOUNT,
        "signature": {"required": True, "max_skew_seconds": 900},
        "credentials": [{"access_key_id": KEY_ID, "secret_access_key": SECRET_KEY,
                         "account_id": ACCOUNT,
                         "qrn": f"qrn:nimbra:iam::{ACCOUNT}:user/emulator",
                         "user_id": "NKSUEMULATOR0001"}],
        "secrets": [{"name": n, "versions": [{"secret_string": one_kib(n),
                                               "stages": ["NIMBRACURRENT"]}]}
                    for n in [HIT] + SECRETS],
        "roles": [{"qrn": r} for r in ROLES],
    }
    path = os.path.join(tmp, "fixtures.json")
    with open(path, "w") as f:
        json.dump(fixtures, f)
    ready = os.path.join(tmp, "emulator.ready")
    proc = subprocess.Popen(["/usr/bin/python3", "-I",
                             os.path.join(ROOT, "tests", "emulator", "emulator.py"),
                             "--fixtures", path, "--ready-file", ready],
                            stdout=subprocess.DEVNULL)
    line = wait_for(lambda: os.path.exists(ready) and open(ready).read().strip(), 30,
                    "the emulator's start")
    return proc, int(re.search(r"port=(\d+)", line).group(1))


def start_agent(tmp, emulator_port, cpus, exe=EXE):
    os.makedirs(tmp, exist_ok=True)
    config = os.path.join(tmp, "agent.toml")
    with open(config, "w") as f:
        f.write('[logging]\nlog_level = "error"\nlog_to_file = false\n'
                "[capabilities.vaultra]\nhttp_port = 0\nmax_conn = 1000\nmax_roles = 20\n"
                "[capabilities.vaultra.cache]\nttl_seconds = 3600\ncache_size = 1000\n")
    home = os.path.join(tmp, "home")
    os.makedirs(home, exist_ok=True)
    env = {"PATH": "/usr/bin:/bin", "HOME": home,
           "NIMBRA_ENDPOINT_URL": f"http://127.0.0.1:{emulator_port}",
           "NIMBRA_REGION": "us-east-1", "NIMBRA_ACCESS_KEY_ID": KEY_ID,
           "NIMBRA_SECRET_ACCESS_KEY": SECRET_KEY, "NIMBRA_TOKEN": TOKEN}
    out = open(os.path.join(tmp, "agent.out"), "w+")
    proc = subprocess.Popen(["taskset", "-c", cpus, exe, "vlt", "start", "-c", config],
                            stdout=out, stderr=subprocess.STDOUT, env=env, cwd=tmp)

    def port():
        if proc.poll() is not None:
            out.seek(0)
            raise SystemExit("the agent ended:\n" + out.read())
        out.seek(0)
        m = re.search(r"listening on http://127\.0\.0\.1:(\d+)", out.read())
        return m and int(m.group(1))
    return proc, wait_for(port, 30, "the agent's start")


def start_nginx(tmp, body, cpus, workers):
    root = os.path.join(tmp, "nginx")
    os.makedirs(os.path.join(root, "www", "v1", "bench"), exist_ok=True)
    with open(os.path.join(root, "www", "v1", "bench", "hit"), "wb") as f:
        f.write(body)
    port = free_port()
    with open(os.path.join(root, "nginx.conf"), "w") as f:
        f.write(f"""daemon off;
master_process on;
worker_processes {workers};
pid {root}/nginx.pid;
error_log {root}/error.log error;
events {{ worker_connections 4096; }}
http {{
  access_log off;
  client_body_temp_path {root}/body;
  proxy_temp_path {root}/proxy;
  fastcgi_temp_path {root}/fastcgi;
  uwsgi_temp_path {root}/uwsgi;
  scgi_temp_path {root}/scgi;
  keepalive_requests 100000000;
  keepalive_timeout 75s;
  sendfile on;
  tcp_nopush on;
  server {{
    listen 127.0.0.1:{port};
    root {root}/www;
    default_type application/json;
    location / {{ }}
  }}
}}
""")
    proc = subprocess.Popen(["taskset", "-c", cpus, "/usr/sbin/nginx", "-p", root, "-c",
                             os.path.join(root, "nginx.conf")],
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    def up():
        try:
            c = http.client.HTTPConnection("127.0.0.1", port, timeout=2)
            c.request("GET", "/v1/bench/hit")
            return c.getresponse().status == 200
        except OSError:
            return False
    wait_for(up, 15, "nginx's start")
    return proc, port


def free_port():
    """A free loopback port (closed again before nginx binds it)."""
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def get(port, target, timeout=30):
    c = http.client.HTTPConnection("127.0.0.1", port, timeout=timeout)
    c.request("GET", target, headers={"X-Nimbra-Parameters-Secrets-Token": TOKEN})
    r = c.getresponse()
    return r.status, r.read()


UNITS = {"us": 1e-3, "ms": 1.0, "s": 1e3}


def wrk(port, connections, seconds, cpus, threads=0):
    threads = min(connections, threads or len(cpus.split(",")))
    out = subprocess.run(
        ["taskset", "-c", cpus, "wrk", f"-t{threads}", f"-c{connections}", f"-d{seconds}s",
         "--latency", "--timeout", "5s", "-H", f"X-Nimbra-Parameters-Secrets-Token: {TOKEN}",
         f"http://127.0.0.1:{port}/v1/{HIT}"],
        check=True, capture_output=True, text=True).stdout
    rps = float(re.search(r"Requests/sec:\s+([\d.]+)", out).group(1))
    lat = {}
    for pct in ("50", "99"):
        m = re.search(rf"^\s+{pct}%\s+([\d.]+)(us|ms|s)\s*$", out, re.M)
        lat[pct] = float(m.group(1)) * UNITS[m.group(2)]
    bad = re.search(r"Non-2xx or 3xx responses:\s+(\d+)", out)
    errors = re.search(r"Socket errors: connect (\d+), read (\d+), write (\d+), timeout (\d+)", out)
    failed = (int(bad.group(1)) if bad else 0) + (sum(map(int, errors.groups())) if errors else 0)
    return rps, lat["50"], lat["99"], failed


def cpu_seconds(pid):
    """CPU time (user and system) of a process and of its direct children (nginx's workers)."""
    def own(p):
        try:
            with open(f"/proc/{p}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
        except OSError:
            return 0.0, None
        return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK"), int(fields[1])
    total = own(pid)[0]
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            seconds, parent = own(entry)
            if parent == pid:
                total += seconds
    return total


def measured(proc, port, connections, seconds, cpus, threads):
    """wrk's requests per second, and the server's cores used and CPU microseconds per answer:
    a server that uses fewer cores than it was given was not the limit."""
    before = cpu_seconds(proc.pid)
    rps = wrk(port, connections, seconds, cpus, threads)[0]
    used = cpu_seconds(proc.pid) - before
    return rps, used / seconds, used / max(rps * seconds, 1) * 1e6


def rss_mb(pid):
    with open(f"/proc/{pid}/status") as f:
        kb = int(re.search(r"VmRSS:\s+(\d+) kB", f.read()).group(1))
    return kb / 1024.0


def fill_caches(port):
    """Every secret once through the default client and through each role client."""
    targets = []
    for role in [None] + ROLES:
        for name in SECRETS:
            q = {"secretId": name}
            if role:
                q["roleQrn"] = role
            targets.append("/vaultra/get?" + urllib.parse.urlencode(q))
    # The role clients first, one request each, so that creation happens once per role.
    for role in ROLES:
        status, body = get(port, "/vaultra/get?" + urllib.parse.urlencode(
            {"secretId": HIT, "roleQrn": role}))
        if status != 200:
            raise SystemExit(f"role client for {role}: {status} {body[:200]!r}")

    def run(chunk):
        c = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
        failed = 0
        for i, t in enumerate(chunk):
            if i and i % 200 == 0:  # stay well inside the agent's 61-second connection life
                c.close()
                c = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
            c.request("GET", t, headers={"X-Nimbra-Parameters-Secrets-Token": TOKEN})
            r = c.getresponse()
            r.read()
            failed += r.status != 200
        c.close()
        return failed

    chunks = [targets[i::16] for i in range(16)]
    with concurrent.futures.ThreadPoolExecutor(16) as pool:
        return sum(pool.map(run, chunks))


def summary(metric, values, digits=3):
    """`ratio <metric> <median> min <min> max <max> rounds <n>` over the rounds' values."""
    v = sorted(values)
    n = len(v)
    median = v[n // 2] if n % 2 else (v[n // 2 - 1] + v[n // 2]) / 2
    print(f"ratio {metric} {median:.{digits}f} min {v[0]:.{digits}f} max {v[-1]:.{digits}f} "
          f"rounds {n}", flush=True)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--seconds", type=int, default=10)
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--server-cpus", default="0,1")
    ap.add_argument("--load-cpus", default="2,3")
    ap.add_argument("--skip-rss", action="store_true")
    ap.add_argument("--skip-scaling", action="store_true",
                    help="no second agent on the first server cpu alone")
    ap.add_argument("--rss-seconds", type=int, default=60,
                    help="length of the 800-connection run the resident memory is read around")
    ap.add_argument("--connections", default="1,64,800",
                    help="connection counts of the agent-against-nginx lines; empty for none")
    ap.add_argument("--scaling-connections", type=int, default=64,
                    help="connections of the all-server-cpus against one-cpu lines")
    ap.add_argument("--load-threads", type=int, default=0,
                    help="wrk threads (default: one per load cpu)")
    ap.add_argument("--exe", default=EXE)
    a = ap.parse_args()
    if not os.access(a.exe, os.X_OK):
        raise SystemExit(f"build the program first: {a.exe}")
    ensure_tools()
    tmp = tempfile.mkdtemp(prefix="keystead-bench-agent-")
    os.chmod(tmp, 0o755)  # nginx's workers run as an unprivileged user
    procs = []
    try:
        emulator, emulator_port = start_emulator(tmp)
        procs.append(emulator)
        agent, agent_port = start_agent(tmp, emulator_port, a.server_cpus, a.exe)
        procs.append(agent)
        status, body = get(agent_port, f"/v1/{HIT}")  # the one miss; every later request hits
        if status != 200:
            raise SystemExit(f"the agent answered {status}: {body[:200]!r}")
        nginx, nginx_port = start_nginx(tmp, body, a.server_cpus,
                                        len(a.server_cpus.split(",")))
        procs.append(nginx)
        one_cpu = a.server_cpus.split(",")[0].split("-")[0]
        single = None
        if not a.skip_scaling and len(a.server_cpus.split(",")) > 1:
            single, single_port = start_agent(os.path.join(tmp, "single"), emulator_port, one_cpu,
                                              a.exe)
            procs.append(single)
            get(single_port, f"/v1/{HIT}")
            # nginx with one worker on that cpu: whether the load generator can show a scaling.
            single_nginx, single_nginx_port = start_nginx(os.path.join(tmp, "single"), body,
                                                          one_cpu, 1)
            procs.append(single_nginx)
        print(f"answer size {len(body)} bytes; servers on cpus {a.server_cpus}, "
              f"wrk on {a.load_cpus}, {a.rounds} rounds of {a.seconds} s", file=sys.stderr)
        conn_counts = [int(c) for c in a.connections.split(",") if c]
        series = {}

        def add(metric, value):
            series.setdefault(metric, []).append(value)

        for rnd in range(a.rounds):
            for conns in conn_counts:
                # Alternate who goes first, so that a drift of the machine's load favours neither.
                order = [("agent", agent_port), ("nginx", nginx_port)]
                if rnd % 2:
                    order.reverse()
                results = {}
                for name, port in order:
                    results[name] = wrk(port, conns, a.seconds, a.load_cpus, a.load_threads)
                for name, (rps, p50, p99, failed) in results.items():
                    print(f"round {rnd} {name} c{conns}: {rps:.0f}/s p50 {p50:.3f} ms "
                          f"p99 {p99:.3f} ms failed {failed}", file=sys.stderr, flush=True)
                    add(f"{name}_rps_c{conns}", rps)
                    add(f"{name}_p99_ms_c{conns}", p99)
                    add(f"{name}_failed_c{conns}", failed)
                add(f"agent_vs_nginx_rps_c{conns}", results["agent"][0] / results["nginx"][0])
                add(f"agent_vs_nginx_p99_c{conns}",
                    results["agent"][2] / max(results["nginx"][2], 1e-3))
            if single is not None:
                conns = a.scaling_connections
                cores = len(a.server_cpus.split(","))
                pairs = [("agent", agent, agent_port, single, single_port),
                         ("nginx", nginx, nginx_port, single_nginx, single_nginx_port)]
                if rnd % 2:
                    pairs.reverse()
                for name, all_proc, all_port, one_proc, one_port in pairs:
                    for label, proc, port in ((f"{cores}core", all_proc, all_port),
                                              ("1core", one_proc, one_port)):
                        rps, used, us = measured(proc, port, conns, a.seconds, a.load_cpus,
                                                 a.load_threads)
                        print(f"round {rnd} {name} c{conns} on {label}: {rps:.0f}/s, "
                              f"{used:.2f} cores used, {us:.1f} us CPU per answer",
                              file=sys.stderr, flush=True)
                        add(f"{name}_{label}_rps_c{conns}", rps)
                        add(f"{name}_{label}_cores_used_c{conns}", used)
                        add(f"{name}_{label}_cpu_us_per_answer_c{conns}", us)
                    add(f"{name}_{cores}core_over_1core_rps_c{conns}",
                        series[f"{name}_{cores}core_rps_c{conns}"][-1] /
                        series[f"{name}_1core_rps_c{conns}"][-1])
                    # Above 1 when the cores cost each other work (shared locks, moved lines).
                    add(f"{name}_{cores}core_over_1core_cpu_per_answer_c{conns}",
                        series[f"{name}_{cores}core_cpu_us_per_answer_c{conns}"][-1] /
                        series[f"{name}_1core_cpu_us_per_answer_c{conns}"][-1])
        for metric, values in series.items():
            whole = ("_rps_c" in metric and "_vs_" not in metric and "_over_" not in metric
                     or "failed" in metric)
            summary(metric, values, 0 if whole else 3)
        if not a.skip_rss:
            if single is not None:
                single.send_signal(signal.SIGTERM)
            # Read while the connections are open: a few seconds in, and near the end.
            with concurrent.futures.ThreadPoolExecutor(1) as pool:
                run = pool.submit(wrk, agent_port, 800, a.rss_seconds, a.load_cpus)
                time.sleep(min(5, a.rss_seconds / 4))
                early = rss_mb(agent.pid)
                time.sleep(max(0, a.rss_seconds - 1 - min(5, a.rss_seconds / 4)))
                late = rss_mb(agent.pid)
                rps, p50, p99, failed = run.result()
            print(f"ratio agent_rss_mb_early_c800_{a.rss_seconds}s {early:.1f}")
            print(f"ratio agent_rss_mb_late_c800_{a.rss_seconds}s {late:.1f}")
            print(f"ratio agent_failed_c800_{a.rss_seconds}s {failed}")
            failed = fill_caches(agent_port)
            print(f"ratio agent_rss_fill_failed {failed}")
            print(f"ratio agent_rss_mb_21000_secrets {rss_mb(agent.pid):.1f}")
    finally:
        for p in reversed(procs):
            p.send_signal(signal.SIGTERM)
            try:
                p.wait(timeout=10)
            except subprocess.TimeoutExpired:
                p.kill()
        shutil.rmtree(tmp, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
