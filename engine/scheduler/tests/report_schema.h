// Checks report JSON against docs/formats/job-report.schema.json (draft 7, valijson).
#pragma once

#include <fstream>
#include <limits>
#include <sstream>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <valijson/adapters/nlohmann_json_adapter.hpp>
#include <valijson/schema.hpp>
#include <valijson/schema_parser.hpp>
#include <valijson/validation_results.hpp>
#include <valijson/validator.hpp>

namespace vorn::scheduler::testing {

inline const valijson::Schema& job_report_schema() {
  static const valijson::Schema* schema = [] {
    std::ifstream in(VORN_JOB_REPORT_SCHEMA);
    std::stringstream ss;
    ss << in.rdbuf();
    static nlohmann::json doc = nlohmann::json::parse(ss.str());
    // valijson 1.0 reads every integer as int64: the schema's 2^64 − 1 would read as −1.
    doc["definitions"]["counter"]["maximum"] = std::numeric_limits<int64_t>::max();
    auto* s = new valijson::Schema;
    valijson::SchemaParser parser(valijson::SchemaParser::kDraft7);
    parser.populateSchema(valijson::adapters::NlohmannJsonAdapter(doc), *s);
    return s;
  }();
  return *schema;
}

// Empty text when `json` is valid, else the validator's complaints.
// Unsigned integers above int64's range are checked as int64's largest (see above).
inline void clamp_to_int64(nlohmann::json& j) {
  if (j.is_number_unsigned() && j.get<uint64_t>() > uint64_t(std::numeric_limits<int64_t>::max()))
    j = std::numeric_limits<int64_t>::max();
  if (j.is_structured())
    for (auto& v : j) clamp_to_int64(v);
}

inline std::string schema_errors(const std::string& json) {
  nlohmann::json doc = nlohmann::json::parse(json);
  clamp_to_int64(doc);
  valijson::Validator v;
  valijson::ValidationResults results;
  if (v.validate(job_report_schema(), valijson::adapters::NlohmannJsonAdapter(doc), &results)) return {};
  std::string out;
  valijson::ValidationResults::Error e;
  while (results.popError(e)) {
    for (const auto& c : e.context) out += c;
    out += ": " + e.description + "\n";
  }
  return out.empty() ? "invalid" : out;
}

}  // namespace vorn::scheduler::testing
