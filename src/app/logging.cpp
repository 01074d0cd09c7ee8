/*
 * Turns the start-up settings and two environment variables into the installed logger. The level
 * text is chosen first, then wrapped into filter directives and parsed into a plan, which becomes
 * the logger's configuration. Only reading the environment and the final initialisation touch the
 * process; the steps between work on values alone.
 */
#include "app/logging.h"

#include <cstdlib>
#include <memory>
#include <system_error>

#include "core/environment.h"
#include "core/fs.h"
#include "core/text.h"

namespace quelby::app {
namespace {

std::optional<std::string> env_var(const char* name) {
  const char* v = core::env_value(name);
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

}  // namespace

LoggingEnv LoggingEnv::from_process() {
  return LoggingEnv{env_var("QUELBY_LOG_LEVEL"), env_var("NO_COLOR")};
}

std::string logging_level_text(const std::optional<std::string>& env_value, std::string_view setting) {
  std::string text;
  if (env_value && core::text::is_valid_utf8(*env_value)) {
    text = *env_value;
  } else if (!setting.empty()) {
    text = std::string(setting);
  } else {
    text = "info";
  }
  // Lowered before the guard, so "DEBUG" is caught too and ends as "info". The guard searches for
  // a substring, so "quelby=trace" is replaced as a whole.
  text = core::text::ascii_lower(text);
  // The program's own targets never log below info.
  if (text.find("debug") != std::string::npos || text.find("trace") != std::string::npos) text = "info";
  return text;
}

std::string logging_directives(std::string_view level_text) {
  // Other targets stay at warn: "error" gives "warn,quelby=error,quelby_lib=error".
  return fmt::format("warn,quelby={0},quelby_lib={0}", level_text);
}

LoggingPlan plan_logging(const LoggingSettings& settings, const LoggingEnv& env,
                         const std::optional<std::filesystem::path>& config_dir) {
  LoggingPlan plan;
  // Without a configuration folder the logs go under the current working directory.
  plan.log_folder = (config_dir ? *config_dir : std::filesystem::path(".")) / "logs";
  plan.level_text = logging_level_text(env.quelby_log_level, settings.log_level);
  plan.directives = logging_directives(plan.level_text);
  if (auto f = core::log::Filter::parse(plan.directives)) {
    plan.filter = std::move(*f);
  } else {
    // The level text is free-form and may not parse; the rejected directives stay in the plan
    // beside the info filter.
    plan.directives_valid = false;
    plan.filter = core::log::Filter(core::log::LevelFilter::Info);
  }
  plan.to_file = settings.log_to_file;
  // An empty NO_COLOR does not count, "1" does. Logging to a file turns colour off for standard
  // error as well.
  plan.colour = !settings.log_to_file && !(env.no_color && !env.no_color->empty());
  return plan;
}

core::log::Config logging_config(const LoggingPlan& plan) {
  core::log::Config c;
  c.filter = plan.filter;
  c.to_stderr = true;
  c.colour = plan.colour;
  if (plan.to_file) c.file_folder = plan.log_folder;
  return c;
}

void logging_init(const LoggingSettings& settings, const std::optional<std::filesystem::path>& config_dir) {
  const auto plan = plan_logging(settings, LoggingEnv::from_process(), config_dir);
  std::error_code ec;
  core::create_private_dirs(plan.log_folder, ec);  // matters only for the file, which says so itself
  core::log::install(std::make_shared<core::log::Logger>(logging_config(plan)));
}

}  // namespace quelby::app
