/*
 * Collects log lines in memory by swapping itself in as the logger's sink. The constructor saves
 * the current settings before it changes them, the sink callback copies each record into a list,
 * and the destructor undoes the swap. A mutex guards the list, so it can be read or cleared while
 * other threads log.
 */
#include "log/capture.hpp"

#include "log/format.hpp"
#include "settings.hpp"

namespace logging {

Capture::Capture(std::string_view filter) {
    const detail::Settings settings = detail::current_settings();
    previous_filter_ = settings.filter;
    previous_colour_ = settings.colour;
    previous_format_ = settings.format;
    set_filter(filter);
    set_colour(false);
    set_format(Format::text);
    previous_sink_ = set_sink([this](const Record& r) { record(r); });
}

Capture::~Capture() {
    // The sink goes first because it holds this object's address, which must not be used once the
    // members are destroyed.
    set_sink(std::move(previous_sink_));
    detail::restore_settings(
        detail::Settings{previous_filter_, previous_colour_, previous_format_});
}

void Capture::record(const Record& record) {
    // The record's views end with the sink call, so what is kept is copied into strings.
    Line line{record.level,
              std::string(record.target),
              std::string(record.message),
              {},
              std::string(record.line)};
    for (const Field& field : record.fields) {
        std::string value;
        append_value(value, field);
        line.fields.emplace_back(std::string(field.name), std::move(value));
    }
    std::lock_guard lock(mutex_);
    lines_.push_back(std::move(line));
}

std::vector<Capture::Line> Capture::lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
}

std::vector<std::string> Capture::messages() const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> messages;
    messages.reserve(lines_.size());
    for (const Line& line : lines_) {
        messages.push_back(line.message);
    }
    return messages;
}

void Capture::clear() {
    std::lock_guard lock(mutex_);
    lines_.clear();
}

}  // namespace logging
