// record: writes the upstream feed to a recording that the replay upstream
// plays back.
//
//   record [--out FILE] [--force] [--duration D] [--pause D]
//
// Run with --help for the options.
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <iostream>
#include <string>
#include <variant>
#include <vector>

#include "env/dotenv.hpp"
#include "env/lookup.hpp"
#include "env_settings/env_settings.hpp"
#include "log/log.hpp"
#include "record/options.hpp"
#include "record/progress.hpp"
#include "record/recording_file.hpp"
#include "record/session.hpp"

int main(int argc, char** argv) {
    // A reader of the recording (a pipe) or of the messages that went away
    // makes a write fail, not the process end.
    std::signal(SIGPIPE, SIG_IGN);
    // Past the file size limit a write fails (EFBIG) and is reported, instead
    // of the signal ending the process.
    std::signal(SIGXFSZ, SIG_IGN);

    const record::Parsed parsed =
        record::parse_options(std::vector<std::string>(argv + 1, argv + argc));
    if (std::holds_alternative<record::ShowHelp>(parsed)) {
        std::cout << record::usage;
        return 0;
    }
    if (const auto* bad = std::get_if<record::BadArguments>(&parsed)) {
        std::cerr << "record: " << bad->reason << "\n\n" << record::usage;
        return 2;
    }
    const record::Options& options = std::get<record::Options>(parsed);

    env::load_dotenv();
    const env_settings::LogSettings log = env_settings::log_settings(env::from_process);
    const auto log_format = env_settings::log_format(env::from_process);
    if (!log_format) {
        std::fprintf(stderr, "Error: %s\n", log_format.error().c_str());
        return 1;
    }
    logging::init(log.directives, log.colour, *log_format);

    // The log goes to standard error with the progress: standard output may
    // be the recording.
    record::Progress progress(STDERR_FILENO, ::isatty(STDERR_FILENO) == 1);
    logging::set_sink([&progress](const logging::Record& line) { progress.line(line.line); });

    auto file = record::RecordingFile::open(options.out, options.force);
    if (!file) {
        std::fprintf(stderr, "Error: %s\n", file.error().c_str());
        return 1;
    }
    const int status = record::run_session(
        options, env_settings::upstream_settings(env::from_process), *file, progress);
    logging::set_sink({});
    return status;
}
