#include "Installation.hpp"

namespace zelvane {

namespace fs = std::filesystem;

fs::path executablePath() {
    std::error_code error;
    fs::path path = fs::read_symlink("/proc/self/exe", error);
    return error ? fs::path() : path;
}

fs::path resourcesDirectory() {
    fs::path bin = executablePath().parent_path();
    std::error_code error;
    fs::path installed = bin.parent_path() / "share" / "zelvane";
    if (fs::is_directory(installed, error)) return installed;
    return bin / "Resources";
}

} // namespace zelvane
