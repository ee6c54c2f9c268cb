// Side by side with a peer: RTKLIB's str2str as an NTRIP client and the
// library's relay (velto stream, or bench/velto_relay) each relay the same
// mount point of the same in-process caster into a file. For each client:
// throughput (caster floods a fixed number of bytes, timed until the file
// holds them all), delivery latency (100 stamped messages per second, timed
// from the caster's send until the bytes appear in the file) and the CPU
// time of the client process in both runs.
//   velto_peer --workdir DIR --str2str PATH [--velto-tool PATH] [--relay PATH]
//              [--mib N] [--messages N]
#include <fcntl.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "bench_net.h"

using namespace bench;

namespace {

const char kMount[] = "PEER";
// "qwert:yuiop", the credential the library sends, in Base64.
const char kExpectedAuthorization[] = "Basic cXdlcnQ6eXVpb3A=";


enum Phase { kFlood, kStamps };

struct Caster {
    std::atomic<int> phase{kFlood};
    long long floodBytes = 0;
    int messages = 0;
    std::atomic<int64_t> floodStartNs{0};
    std::atomic<bool> stop{false};
    std::mutex mutex;
    std::string lastAuthorization;
    std::string lastAgent;
    int listener = listenOnCasterPort();
    std::thread thread;

    Caster() {
        thread = std::thread([this] {
            while (!stop) {
                if (!waitReadable(listener, 50))
                    continue;
                int fd = accept4(listener, NULL, NULL, SOCK_CLOEXEC);
                if (fd >= 0)
                    serve(fd);
                close(fd);
            }
        });
    }
    ~Caster() {
        stop = true;
        thread.join();
        close(listener);
    }

    // Keeps the connection until the client leaves or the caster stops.
    void holdUntilPeerLeaves(int fd) {
        char sink[4096];
        while (!stop) {
            if (!waitReadable(fd, 50))
                continue;
            if (recv(fd, sink, sizeof sink, 0) <= 0)
                return;
        }
    }

    void serve(int fd) {
        std::string head = readRequestHead(fd);
        if (head.empty())
            return;
        {
            std::lock_guard<std::mutex> hold(mutex);
            lastAuthorization = headerValue(head, "Authorization:");
            lastAgent = headerValue(head, "User-Agent:");
        }
        if (lastAuthorization != kExpectedAuthorization ||
            head.compare(0, 5 + strlen(kMount), std::string("GET /") + kMount) != 0) {
            sendAll(fd, "HTTP/1.1 401 Unauthorized\r\n\r\n");
            return;
        }
        // Both clients take the bytes after this line as stream data.
        sendAll(fd, "ICY 200 OK\r\n");
        usleep(200 * 1000);
        int one = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        if (phase == kFlood) {
            static char chunk[65536];
            memset(chunk, 'x', sizeof chunk);
            floodStartNs = nowNs();
            for (long long sent = 0; sent < floodBytes && !stop;) {
                size_t piece = (size_t)std::min<long long>(sizeof chunk, floodBytes - sent);
                if (!sendAll(fd, chunk, piece))
                    return;
                sent += (long long)piece;
            }
        } else {
            if (!sendStampsAt100Hz(fd, messages, &stop))
                return;
        }
        holdUntilPeerLeaves(fd);
    }
};

struct Client {
    std::string name;
    std::vector<std::string> argv;
};

pid_t spawn(const Client &client, const std::string &log) {
    pid_t child = fork();
    if (child == 0) {
        int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        dup2(fd, 1);
        dup2(fd, 2);
        int null = open("/dev/null", O_RDONLY);
        dup2(null, 0);
        std::vector<char *> args;
        for (auto &arg : client.argv)
            args.push_back(const_cast<char *>(arg.c_str()));
        args.push_back(nullptr);
        execvp(args[0], args.data());
        _exit(127);
    }
    return child;
}

// Ends the client as a user would (SIGINT), by force if it lingers, and
// returns its CPU seconds.
double finish(pid_t child) {
    kill(child, SIGINT);
    rusage usage;
    memset(&usage, 0, sizeof usage);
    int status = 0;
    for (int waited = 0; waited < 500; ++waited) {
        if (wait4(child, &status, WNOHANG, &usage) == child)
            return cpuSecondsOf(usage);
        usleep(10 * 1000);
    }
    kill(child, SIGKILL);
    wait4(child, &status, 0, &usage);
    return cpuSecondsOf(usage);
}

long long fileSize(const std::string &path) {
    struct stat info;
    return stat(path.c_str(), &info) == 0 ? (long long)info.st_size : -1;
}

struct FloodResult {
    double megabytesPerSecond = 0;
    double cpuSeconds = 0;
    bool complete = false;
};

FloodResult runFlood(Caster &caster, const Client &client, const std::string &file,
                     const std::string &log) {
    caster.phase = kFlood;
    caster.floodStartNs = 0;
    unlink(file.c_str());
    pid_t child = spawn(client, log);
    FloodResult result;
    int64_t deadline = nowNs() + 120ll * 1000000000;
    while (nowNs() < deadline) {
        if (caster.floodStartNs != 0 && fileSize(file) >= caster.floodBytes) {
            double seconds = secondsSince(caster.floodStartNs);
            result.megabytesPerSecond = (double)caster.floodBytes / seconds / 1e6;
            result.complete = fileSize(file) == caster.floodBytes;
            break;
        }
        usleep(200);
    }
    result.cpuSeconds = finish(child);
    return result;
}

struct LatencyResult {
    std::vector<double> microseconds;
    double cpuSeconds = 0;
    double wallSeconds = 0;
};

LatencyResult runStamps(Caster &caster, const Client &client, const std::string &file,
                        const std::string &log) {
    caster.phase = kStamps;
    unlink(file.c_str());
    int creator = open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    close(creator);
    int watch = inotify_init1(IN_CLOEXEC);
    inotify_add_watch(watch, file.c_str(), IN_MODIFY);
    int reader = open(file.c_str(), O_RDONLY | O_CLOEXEC);
    int64_t start = nowNs();
    pid_t child = spawn(client, log);
    LatencyResult result;
    std::string carry;
    int64_t deadline = nowNs() + (int64_t)(caster.messages / 100 + 30) * 1000000000;
    while ((int)result.microseconds.size() < caster.messages && nowNs() < deadline) {
        if (!waitReadable(watch, 200))
            continue;
        char events[4096];
        if (read(watch, events, sizeof events) <= 0)
            continue;
        int64_t seen = nowNs();
        char buffer[65536];
        ssize_t got;
        // A client that truncates the file when it opens it starts us over.
        if (lseek(reader, 0, SEEK_CUR) > fileSize(file))
            lseek(reader, 0, SEEK_SET);
        while ((got = read(reader, buffer, sizeof buffer)) > 0)
            carry.append(buffer, (size_t)got);
        size_t used = 0;
        for (; carry.size() - used >= sizeof(Stamp); used += sizeof(Stamp)) {
            Stamp stamp;
            memcpy(&stamp, carry.data() + used, sizeof stamp);
            if (stamp.magic == kStampMagic)
                result.microseconds.push_back((double)(seen - stamp.sentNs) / 1e3);
        }
        carry.erase(0, used);
    }
    result.wallSeconds = secondsSince(start);
    result.cpuSeconds = finish(child);
    close(reader);
    close(watch);
    return result;
}

double percentile(std::vector<double> values, double p) {
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    size_t index = (size_t)(p / 100.0 * (double)(values.size() - 1) + 0.5);
    return values[std::min(index, values.size() - 1)];
}

void usage() {
    fprintf(stderr, "usage: velto_peer --workdir DIR --str2str PATH [--velto-tool PATH] "
                    "[--relay PATH] [--mib N] [--messages N]\n");
    exit(2);
}

} // namespace

int main(int argc, char **argv) {
    std::string workdir, str2str, veltoTool, relay;
    long long mib = 16;
    int messages = 300;
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string arg = argv[i];
        if (arg == "--workdir")
            workdir = argv[i + 1];
        else if (arg == "--str2str")
            str2str = argv[i + 1];
        else if (arg == "--velto-tool")
            veltoTool = argv[i + 1];
        else if (arg == "--relay")
            relay = argv[i + 1];
        else if (arg == "--mib")
            mib = atoll(argv[i + 1]);
        else if (arg == "--messages")
            messages = atoi(argv[i + 1]);
        else
            usage();
    }
    if (workdir.empty() || str2str.empty() || (veltoTool.empty() && relay.empty()))
        usage();
    signal(SIGPIPE, SIG_IGN);

    Caster caster;
    caster.floodBytes = mib << 20;
    caster.messages = messages;

    std::vector<Client> clients;
    std::vector<std::string> files, logs;
    auto add = [&](const char *name, const char *stem, std::vector<std::string> argv) {
        std::string file = workdir + "/" + stem + ".out";
        argv.push_back(file);
        clients.push_back({name, argv});
        files.push_back(file);
        logs.push_back(workdir + "/" + stem + ".log");
    };
    add("str2str (RTKLIB)", "str2str",
        {str2str, "-in", std::string("ntrip://qwert:yuiop@127.0.0.1:2101/") + kMount, "-out"});
    clients.back().argv.back() = "file://" + files.back();
    if (!veltoTool.empty())
        add("velto stream", "velto", {veltoTool, "stream", kMount, "--output"});
    if (!relay.empty())
        add("velto_relay (bench/)", "relay", {relay, kMount});
    const size_t n = clients.size();

    std::vector<FloodResult> flood(n);
    std::vector<LatencyResult> latency(n);
    std::vector<std::string> authorization(n), agent(n);
    for (size_t k = 0; k < n; ++k) {
        flood[k] = runFlood(caster, clients[k], files[k], logs[k]);
        {
            std::lock_guard<std::mutex> hold(caster.mutex);
            authorization[k] = caster.lastAuthorization;
            agent[k] = caster.lastAgent;
        }
        latency[k] = runStamps(caster, clients[k], files[k], logs[k]);
    }

    printf("\nPeer comparison: one mount point of one caster relayed to a file, loopback\n");
    bool sameCredential = true;
    for (size_t k = 0; k < n; ++k)
        sameCredential = sameCredential && authorization[k] == kExpectedAuthorization;
    for (size_t k = 0; k < n; ++k)
        printf("  %-24s Authorization: %s   User-Agent: %s\n", clients[k].name.c_str(),
               authorization[k].c_str(), agent[k].c_str());
    printf("  same credential (%s): %s\n", kExpectedAuthorization, sameCredential ? "yes" : "NO");
    printf("\n  %-24s %12s %12s | %8s %10s %10s %12s\n", "", "MB/s", "CPU s", "msgs",
           "median us", "p99 us", "CPU % core");
    for (size_t k = 0; k < n; ++k) {
        double cpuPercent = latency[k].wallSeconds > 0
                                ? latency[k].cpuSeconds / latency[k].wallSeconds * 100
                                : 0;
        printf("  %-24s %12.1f %12.3f | %8zu %10.1f %10.1f %12.2f%s\n", clients[k].name.c_str(),
               flood[k].megabytesPerSecond, flood[k].cpuSeconds, latency[k].microseconds.size(),
               percentile(latency[k].microseconds, 50), percentile(latency[k].microseconds, 99),
               cpuPercent, flood[k].complete ? "" : "  (file incomplete)");
    }
    printf("  (throughput: %lld MiB flooded, CPU s = client process total for that run;\n"
           "   latency: %d stamped messages at 100/s, send to bytes in the file, CPU %% over "
           "the run)\n",
           mib, messages);
    for (size_t k = 1; k < n && flood[0].megabytesPerSecond > 0; ++k)
        printf("  ratio %s / str2str: throughput %.2f, CPU s per flood %.2f\n",
               clients[k].name.c_str(), flood[k].megabytesPerSecond / flood[0].megabytesPerSecond,
               flood[0].cpuSeconds > 0 ? flood[k].cpuSeconds / flood[0].cpuSeconds : 0);
    return 0;
}
