// How soon after its start a program first changes the screen's colour ramps, and how soon it
// has its full look: starts the command given, polls the ramp of the display's first CRTC in
// use as fast as the X server answers, and prints the milliseconds from the start (fork) to
// the first changed ramp and to the last change before the ramp stayed still for a while.
// A command that ends before then did not run as asked (a copy already running, a failed
// start): that is said on standard error with status 1, and no figure is printed. The
// program's detached descendants (a guardian, a window) are adopted and waited for, so that
// none outlives the run or writes into the next one.
// Usage: FirstLook DISPLAY COMMAND [ARGUMENTS...]
#include "AdoptedProcesses.hpp"

#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>
#include <chrono>
#include <cstdio>
#include <fcntl.h>
#include <optional>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

using zelvane::testing::AdoptedProcesses;

namespace {

// The first change must come within this, and the look is full once the ramp has not changed
// for `still` (the peers' fade steps are 100 ms apart, a glide's frames 1/60 s).
constexpr double firstWithinMs = 10'000, stillMs = 1'500, endWithinMs = 30'000;
// A command that does not end on SIGTERM within this (a fade back included) is killed.
constexpr int quitWithinMs = 10'000;

using Clock = std::chrono::steady_clock;

double millisecondsSince(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

std::vector<unsigned short> ramp(Display* display, RRCrtc crtc) {
    XRRCrtcGamma* gamma = XRRGetCrtcGamma(display, crtc);
    std::vector<unsigned short> values;
    if (!gamma) return values;
    values.assign(gamma->red, gamma->red + gamma->size);
    values.insert(values.end(), gamma->green, gamma->green + gamma->size);
    values.insert(values.end(), gamma->blue, gamma->blue + gamma->size);
    XRRFreeGamma(gamma);
    return values;
}

// The first CRTC that shows something: the one every program tints.
std::optional<RRCrtc> crtcInUse(Display* display) {
    XRRScreenResources* screen = XRRGetScreenResources(display, DefaultRootWindow(display));
    if (!screen) return std::nullopt;
    std::optional<RRCrtc> found;
    for (int i = 0; i < screen->ncrtc && !found; ++i) {
        XRRCrtcInfo* info = XRRGetCrtcInfo(display, screen, screen->crtcs[i]);
        if (info && info->mode != None) found = screen->crtcs[i];
        if (info) XRRFreeCrtcInfo(info);
    }
    XRRFreeScreenResources(screen);
    return found;
}

struct Look {
    double first = -1, full = -1;
    std::optional<int> ended; // the command's wait status, when it ended on its own
};

Look watch(Display* display, RRCrtc crtc, pid_t child, Clock::time_point start) {
    Look look;
    std::vector<unsigned short> previous = ramp(display, crtc);
    for (;;) {
        std::vector<unsigned short> now = ramp(display, crtc);
        double elapsed = millisecondsSince(start);
        if (now != previous) {
            if (look.first < 0) look.first = elapsed;
            look.full = elapsed;
            previous = std::move(now);
        }
        int status;
        if (::waitpid(child, &status, WNOHANG) == child) {
            look.ended = status;
            return look;
        }
        if (look.first < 0 ? elapsed > firstWithinMs
                           : elapsed - look.full > stillMs || elapsed > endWithinMs)
            return look;
    }
}

void stop(pid_t child) {
    ::kill(child, SIGTERM);
    if (!AdoptedProcesses::waitForEnd(child, quitWithinMs)) {
        ::kill(child, SIGKILL);
        ::waitpid(child, nullptr, 0);
    }
    // Whatever it left (a guardian giving the ramps back) ends on its own; else it is killed.
    for (pid_t adopted : AdoptedProcesses::children())
        AdoptedProcesses::waitForEnd(adopted, quitWithinMs);
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: FirstLook DISPLAY COMMAND [ARGUMENTS...]\n");
        return 2;
    }
    Display* display = XOpenDisplay(argv[1]);
    std::optional<RRCrtc> crtc = display ? crtcInUse(display) : std::nullopt;
    if (!crtc) {
        std::fprintf(stderr, "FirstLook: no CRTC in use on %s\n", argv[1]);
        return 2;
    }
    AdoptedProcesses adopted;
    auto start = Clock::now();
    pid_t child = ::fork();
    if (child == 0) {
        // What the command prints is not ours to print; its complaints go on standard error.
        ::dup2(::open("/dev/null", O_WRONLY | O_CLOEXEC), STDOUT_FILENO);
        ::execvp(argv[2], argv + 2);
        ::_exit(127);
    }
    Look look = watch(display, *crtc, child, start);
    if (look.ended) {
        int status = *look.ended;
        std::fprintf(stderr, "FirstLook: %s ended after %.1f ms with %s %d: it did not run\n",
                     argv[2], millisecondsSince(start), WIFEXITED(status) ? "status" : "signal",
                     WIFEXITED(status) ? WEXITSTATUS(status) : WTERMSIG(status));
    } else {
        stop(child);
        if (look.first < 0)
            std::fprintf(stderr, "FirstLook: %s changed no ramp within %.0f s\n", argv[2],
                         firstWithinMs / 1000);
        else
            std::printf("%.2f %.2f\n", look.first, look.full);
    }
    XCloseDisplay(display);
    return !look.ended && look.first >= 0 ? 0 : 1;
}
