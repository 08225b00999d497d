"""What both test collectors (collector_double.py on h2, grpcio_collector.py on grpcio) serve: the
generated messages, the server they describe, its disks (DIR/disks/<id>.raw), the jobs and the
chunks of a disk stream with their faults (see the knobs in collector_double.py)."""
import json
import os
import subprocess
import sys
import threading
import time

CHUNK = 1 << 20
HERE = os.path.dirname(os.path.abspath(__file__))
PROTO_ROOT = os.path.abspath(os.path.join(HERE, "..", "..", "..", "src"))


def load_messages(gen_dir, protoc):
    """The messages of src/agent/proto/collector.proto, generated into gen_dir by `protoc` (a list)."""
    os.makedirs(gen_dir, exist_ok=True)
    subprocess.run(protoc + ["--proto_path=" + PROTO_ROOT, "--python_out=" + gen_dir, "agent/proto/collector.proto"],
                   check=True)
    sys.path.insert(0, gen_dir)
    from agent.proto import collector_pb2  # noqa: E402
    return collector_pb2


class Served:
    """What a test collector keeps in DIR: its messages, state.json (kept across restarts) and the
    request log."""

    def __init__(self, directory, port, protoc):
        self.dir = directory
        self.pb = load_messages(os.path.join(directory, "gen"), protoc)
        from google.protobuf import empty_pb2, json_format
        self.empty = empty_pb2
        self.json_format = json_format
        self.lock = threading.Lock()
        self.state_path = os.path.join(directory, "state.json")
        with open(self.state_path) as f:
            self.state = json.load(f)
        self.state.setdefault("clients", [])
        self.state.setdefault("config", {"port": port, "listen": "0.0.0.0", "work_dir": "/var/lib/collector",
                                         "limits": {"cpu_percent": 50, "memory_bytes": 512 << 20,
                                                    "min_free_percent": 10}})
        self.state["config"]["port"] = port
        self.save_state()
        self.jobs = {}
        self.failed_jobs = {}  # job id -> when Watch reported it failed

    def save_state(self):
        tmp = self.state_path + ".tmp"
        with open(tmp, "w") as f:
            json.dump(self.state, f)
        os.replace(tmp, self.state_path)

    def log(self, entry):
        with self.lock, open(os.path.join(self.dir, "requests.jsonl"), "a") as f:
            f.write(json.dumps(entry) + "\n")


def read_knobs(directory):
    try:
        with open(os.path.join(directory, "knobs.json")) as f:
            return json.load(f)
    except (OSError, ValueError):
        return {}


def disks(directory):
    folder = os.path.join(directory, "disks")
    if not os.path.isdir(folder):
        return []
    return [(name[:-4], os.path.getsize(os.path.join(folder, name)))
            for name in sorted(os.listdir(folder)) if name.endswith(".raw")]


def host_info(pb, knobs, state, directory):
    info = pb.HostInfo(collector_id=knobs.get("collector_id", state.get("collector_id", "")),
                       version=knobs.get("version", "1.4.2"), hostname=knobs.get("hostname", "db1.example"),
                       os=knobs.get("os", "linux"), os_name=knobs.get("os_name", "Debian GNU/Linux 12"),
                       arch="x86_64", kernel="6.1.0", work_free=50 << 30, protocol=1)
    c = state["config"]
    info.config.port = c["port"]
    info.config.listen = c["listen"]
    info.config.work_dir = c["work_dir"]
    if c.get("limits"):
        info.config.limits.cpu_percent = c["limits"]["cpu_percent"]
        info.config.limits.memory_bytes = c["limits"]["memory_bytes"]
        info.config.limits.min_free_percent = c["limits"]["min_free_percent"]
    for disk_id, size in disks(directory):
        disk = info.disks.add(id=disk_id, model="Test disk", size=size, table="gpt", supported=True)
        part = disk.partitions.add(number=1, start=1 << 20, size=max(size - (1 << 20), 0), fs="ext4", mount="/",
                                   used=size // 2, method="blocks")
        part.volumes.add(group="vg0", name="root", size=size // 2)
    return info


def check_reply(pb, knobs, state, directory, request):
    known = dict(disks(directory))
    problems = ["Unknown disk " + d for d in request.disks if d not in known]
    reply = pb.CheckReply(ok=not problems, problems=problems, work_needed=1 << 20)
    for disk in host_info(pb, knobs, state, directory).disks:
        if disk.id in request.disks:
            reply.disks.add().CopyFrom(disk)
    return reply


def job(pb, knobs, directory, asked, job_id, state, phase="", error=""):
    """A Job of the disks `asked` (knob job_disks: the disks it claims instead; knob disk_size: the
    size it announces for each)."""
    message = pb.Job(id=job_id, state=state, phase=phase, error=error, started_at=int(time.time()))
    claimed = knobs.get("job_disks", asked)
    for disk_id, size in disks(directory):
        if disk_id in claimed:
            size = knobs.get("disk_size", size)
            message.disks.add(disk_id=disk_id, size=size, data=size)
    return message


def disk_chunks(pb, path, knobs):
    """The stream of one disk: ("chunk", DiskChunk) items, then ("stalled", None) for ever when the
    knob stall_after says so. Zero mebibytes travel as counts."""
    size = os.path.getsize(path)
    offset = 0
    sent = 0
    with open(path, "rb") as f:
        while offset < size:
            block = f.read(min(CHUNK, size - offset))
            chunk = pb.DiskChunk(offset=offset + (4096 if sent == 1 and knobs.get("wrong_offset") else 0))
            if block.count(0) == len(block):
                chunk.zeros = len(block)
            else:
                chunk.data = block
            yield ("chunk", chunk)
            sent += 1
            offset += len(block)
            if knobs.get("early_end"):
                return
            if knobs.get("stall_after") and sent >= knobs["stall_after"]:
                while True:
                    yield ("stalled", None)
    for k in range(int(knobs.get("overlong", 0))):
        yield ("chunk", pb.DiskChunk(offset=size + 4096 * k, data=b"x" * 4096))


def bomb_chunks(pb, count):
    """`count` chunks of zero data just under the 8 MiB limit: a few KiB each once compressed."""
    data = bytes((8 << 20) - 64)
    for k in range(count):
        yield pb.DiskChunk(offset=k * len(data), data=data)
