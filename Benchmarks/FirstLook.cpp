// How long after its start a program first changes the screen's colour ramps: starts the
// command given, polls the first CRTC's gamma ramp of the display as fast as the X server
// answers, and prints the milliseconds from the start (fork) to the first changed ramp.
// Usage: FirstLook DISPLAY TIMEOUT_SECONDS COMMAND [ARGUMENTS...]
#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

std::vector<unsigned short> ramp(Display* display, RRCrtc crtc) {
    XRRCrtcGamma* gamma = XRRGetCrtcGamma(display, crtc);
    std::vector<unsigned short> values;
    if (!gamma) return values;
    values.assign(gamma->red, gamma->red + gamma->size);
    values.insert(values.end(), gamma->blue, gamma->blue + gamma->size);
    XRRFreeGamma(gamma);
    return values;
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 4) {
        std::fprintf(stderr, "usage: FirstLook DISPLAY TIMEOUT_SECONDS COMMAND [ARGUMENTS...]\n");
        return 2;
    }
    Display* display = XOpenDisplay(argv[1]);
    if (!display) return 1;
    XRRScreenResources* screen = XRRGetScreenResources(display, DefaultRootWindow(display));
    if (!screen || screen->ncrtc == 0) return 1;
    RRCrtc crtc = screen->crtcs[0];
    std::vector<unsigned short> before = ramp(display, crtc);
    auto start = std::chrono::steady_clock::now();
    pid_t child = ::fork();
    if (child == 0) {
        ::execvp(argv[3], argv + 3);
        ::_exit(127);
    }
    double timeout = std::atof(argv[2]);
    double elapsed = -1;
    while (true) {
        double now =
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
                .count();
        if (ramp(display, crtc) != before) {
            elapsed = now;
            break;
        }
        if (now > timeout * 1000) break;
    }
    if (elapsed >= 0)
        std::printf("%.2f\n", elapsed);
    else
        std::printf("never\n");
    ::kill(child, SIGTERM);
    ::waitpid(child, nullptr, 0);
    XRRFreeScreenResources(screen);
    XCloseDisplay(display);
    return elapsed >= 0 ? 0 : 1;
}
