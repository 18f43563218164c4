#pragma once

#include "DisplayDriver.hpp"
#include "Look.hpp"
#include "LookOutput.hpp"
#include "RampMemory.hpp"
#include "RunLoop.hpp"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace zelvane {

// Writes looks into the displays' colour tables: each display's own table (its base),
// multiplied per channel. The base is what the display shows when it is first met (a
// calibration that a colour manager loaded stays), or the linear ramp where that is unusable.
class Gamma : public LookOutput {
  public:
    using Table = GammaTables;

    // Reads every online display's current tables as its base. With a storage directory, a
    // display that still shows the tables remembered as written last gets the remembered base
    // instead; fingerprints are saved (into `runtime`, where given) once the writes have settled
    // for `settle` seconds on `runLoop`, stored in the storage directory once they have been
    // quiet for `quiet` seconds (both at once without a run loop), and stored at `restore`.
    // `onBases` is told every display's base, keyed as the remembered ramps are, each time
    // bases are read or adopted.
    using Bases = std::map<std::string, Table>;
    explicit Gamma(DisplayDriver& driver, std::optional<std::filesystem::path> storage = {},
                   RunLoop* runLoop = nullptr, std::function<void(const Bases&)> onBases = {},
                   std::optional<std::filesystem::path> runtime = {});
    ~Gamma();
    static constexpr double settle = 0.5; // seconds
    static constexpr double quiet = 60;   // seconds

    // Channel factors 0 to 1, times `extra` of each display (its brightness factor).
    void apply(RGB factors, const std::function<double(DisplayID)>& extra);
    // Writes every online display's base back.
    void restore() override;

    bool holdsWrites() const override { return driver_.keepsWrittenTables(); }
    // Reads every display's tables back. Tables that are neither the last ones written nor
    // the base are either a tint of the base, written by another program that tints the same
    // screens, or a new calibration (a colour manager loaded one), which becomes the base.
    void checkBeforeRewrite() override;
    // Another program's tint was found at one of the last two checks.
    bool anotherWriter() const override { return anotherWriterChecks_ > 0; }

    enum class Found { ours, base, anotherWriter, newBase };
    // What `tables` read from a display say, given its base, the fingerprint of the last
    // tables written to it, and that of the tables found at first that the base stands in for
    // (zeros of a fresh CRTC, a crashed run's tints): those are nobody's tint either.
    static Found classify(const Table& tables, const Table& base,
                          std::optional<std::uint64_t> lastWritten,
                          std::optional<std::uint64_t> replaced = std::nullopt);
    // `tables` equal `base` times one factor per channel, up to the displays' 16-bit steps.
    static bool isTintOf(const Table& tables, const Table& base);

    // The look's channel factors, each display's times its brightness factor.
    void write(const Look& look, const std::function<double(DisplayID)>& factor) override {
        apply(look.channels(), factor);
    }
    // A display whose tables became usable or unusable since its base was read (a compositor
    // that refused it, then let it go) is read afresh at the next `apply`.
    void recheck(DisplayID display);

    const std::map<DisplayID, Table>& bases() const { return bases_; }
    const std::set<DisplayID>& unsupported() const { return unsupported_; }

    static std::vector<DisplayID> onlineDisplays(DisplayDriver& driver);
    static std::string name(DisplayDriver& driver, DisplayID of);
    // The key of the display's brightness in the settings.
    static std::string uuid(DisplayDriver& driver, DisplayID of);
    // The last entries of the display's current tables.
    static std::optional<RGB> currentTop(DisplayDriver& driver, DisplayID of);

    // Three tables of one length, at least 2, each non-decreasing and not all zero.
    static bool usableAsBase(const Table& tables);
    // The key of a display in the remembered ramps.
    static std::string memoryKey(DisplayDriver& driver, DisplayID of);
    // Writes every online display's remembered base, or the linear ramp where none is
    // remembered, whatever it shows now.
    static void reset(DisplayDriver& driver, const std::filesystem::path& storage,
                      bool linearWhereUnknown = true);
    static void reset(DisplayDriver& driver, const Bases& bases, bool linearWhereUnknown);

  private:
    // Reads the bases of the online displays that are new to the writer.
    void readBases();
    bool knows(DisplayID display) const {
        return bases_.count(display) || unsupported_.count(display);
    }
    void wrote(DisplayID display, const Table& tables);
    void saveWrittenWhenSettled();
    void basesChanged();
    void armSettle(double delay);

    DisplayDriver& driver_;
    std::map<DisplayID, Table> bases_;
    std::set<DisplayID> unsupported_;
    std::optional<RampMemory> memory_;
    std::map<DisplayID, std::uint64_t> lastWritten_; // fingerprints
    std::map<DisplayID, std::uint64_t> replaced_;    // of the tables a base stands in for
    int anotherWriterChecks_ = 0;
    RunLoop* runLoop_;
    std::function<void(const Bases&)> onBases_;
    bool savePending_ = false;
    Handle settleTimer_; // armed while a save waits for the writes to settle
    Handle storeTimer_;  // armed while the storage directory waits for the writes to be quiet
    Instant lastWrite_{};
};

} // namespace zelvane
