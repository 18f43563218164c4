#include <QApplication>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <gtest/gtest.h>
#include <string>
#include <unistd.h>

// One application object for every test; the offscreen platform needs no display. A suite
// may give its screen as ZELVANE_TEST_SCREEN: width and height in device pixels and the
// device pixel ratio ("1280x800@2").
int main(int argc, char** argv) {
    std::string platform = "offscreen";
#ifdef ZELVANE_TEST_SCREEN
    int width = 0, height = 0, ratio = 1;
    std::sscanf(ZELVANE_TEST_SCREEN, "%dx%d@%d", &width, &height, &ratio);
    std::string config = "/tmp/zelvane-test-screen-" + std::to_string(::getpid()) + ".json";
    std::ofstream(config) << "{\"screens\": [{\"name\": \"screen\", \"x\": 0, \"y\": 0, \"width\": "
                          << width / ratio << ", \"height\": " << height / ratio
                          << ", \"logicalDpi\": 96, \"logicalBaseDpi\": 96, \"dpr\": " << ratio
                          << "}]}\n";
    platform += ":configfile=" + config;
#endif
    ::setenv("QT_QPA_PLATFORM", platform.c_str(), 1);
    QApplication application(argc, argv);
#ifdef ZELVANE_TEST_SCREEN
    std::remove(config.c_str()); // read as the platform started
#endif
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
