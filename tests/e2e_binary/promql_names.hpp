// The metric names that PromQL expressions use, and the expressions of an
// alert rules file and of a Grafana dashboard: what the operators' files ask
// of the service's metrics.
#pragma once

#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "data/value.hpp"

namespace e2e {

// Every metric name in the expression: the identifiers that are neither a
// function or aggregation (followed by "("), nor a keyword, nor inside label
// matchers, a range, a string or a grouping list (by, without, on, ignoring,
// group_left, group_right).
[[nodiscard]] std::set<std::string> metric_names(std::string_view expression);

// The "expr" values of a rules file: single-line (plain or quoted) and
// folded or literal blocks ("expr: >-" with the lines below it).
[[nodiscard]] std::vector<std::string> rule_expressions(std::string_view yaml);

// Every "expr" member anywhere in a dashboard, and the metric of each
// label_values(metric, label) query of its variables.
[[nodiscard]] std::vector<std::string> dashboard_expressions(const data::Value& dashboard);

}  // namespace e2e
