#include "Tools/Cli/Cli.h"

#include <algorithm>
#include <cstring>
#include <exception>
#include <iostream>
#include <sstream>

#include <CLI/CLI.hpp>

#include "Tools/Cli/CliUsage.h"
#include "Tools/Decode/DecodeCommand.h"
#include "Tools/Image/ImageCommand.h"
#include "Tools/Run/RunCommand.h"
#include "Tools/Cli/Version.h"

namespace errlogsim {

const char kExitStatusTable[] =
    "Exit status:\n"
    "  0   done\n"
    "  1   a file could not be read or written, standard output included;\n"
    "      decode: FILE holds no log the driver would take over (the line on\n"
    "      stderr gives the status its entry returns)\n"
    "  2   bad usage (one line on stderr, and where the help is): an option, a\n"
    "      file argument refused (- where the data cannot go, an output that is\n"
    "      an input or another output), a bad scenario, and for image a FILE\n"
    "      that is not this driver's image or a --set it cannot take\n"
    "  3   run --fail-on: a condition named there happened (one line each on\n"
    "      stderr)\n"
    "  70  a fault inside errlog-sim itself (one line on stderr)\n"
    "A reader that closes standard output early ends errlog-sim quietly, by\n"
    "SIGPIPE.\n";

namespace {

constexpr char kDescription[] =
    "errlog-sim: the error log driver on a simulated board, its log in memory\n"
    "dumps, and its built image.";

// CLI11's words for a mistake, in the tool's: "--dump-log needs a value".
std::string Problem(const CLI::ParseError &error) {
  const std::string text = error.what();
  std::string option = text.substr(0, std::min(text.find(": "), text.find(' ')));
  if (!option.starts_with("-")) option = "--" + option;  // a flag is named without its dashes
  if (text.find(" required ") != std::string::npos && text.ends_with(" missing")) return option + " needs a value";
  if (text.find(": At Most ") != std::string::npos) return option + " given more than once";
  if (text.ends_with(" was given a disallowed flag override")) return option + " takes no value";
  return text;
}

// The first argument no option or positional took.
std::string Unexpected(const std::string &argument) {
  if (argument.size() > 1 && argument[0] == '-') return "unknown option " + argument.substr(0, argument.find('='));
  return "unexpected argument " + argument;
}

int Usage(CliIo &io, const std::string &command, const std::string &problem) {
  const std::string where = command.empty() ? "errlog-sim" : "errlog-sim " + command;
  io.err << "errlog-sim: " << (command.empty() ? "" : command + ": ") << problem << "; see '" << where << " --help'\n";
  return kUsageError;
}

std::string VersionText() {
  std::string text = std::string("errlog-sim ") + kErrlogSimVersion;
  if (*kErrlogSimGitDescribe != '\0') text += std::string(" (") + kErrlogSimGitDescribe + ")";
  return text;
}

struct Commands {
  RunRequest run;
  DecodeRequest decode;
  ImageRequest image;
};

int Dispatch(const std::vector<std::string> &args, CliIo &io) {
  CLI::App app(kDescription, "errlog-sim");
  app.get_formatter()->label("SUBCOMMAND", "COMMAND");
  app.get_formatter()->label("REQUIRED", "");
  app.set_version_flag("--version", VersionText(), "print the version and exit");
  app.set_help_flag("-h,--help", "print this help and exit");
  app.require_subcommand(0, 1);
  app.allow_extras();
  app.footer(std::string("Each command has its own help: errlog-sim COMMAND --help.\n\n") + kExitStatusTable);
  Commands commands;
  CLI::App *run = AddRunCommand(app, commands.run);
  CLI::App *decode = AddDecodeCommand(app, commands.decode);
  CLI::App *image = AddImageCommand(app, commands.image);
  for (CLI::App *command : {run, decode, image}) {
    command->group("Commands");
    command->set_help_flag("-h,--help", "print this help and exit");
    command->allow_extras();
    command->footer(command->get_footer() + "\n" + kExitStatusTable);
  }

  if (args.empty()) return Usage(io, "", "no command (run, decode or image)");
  if (args[0][0] != '-' && args[0] != run->get_name() && args[0] != decode->get_name() &&
      args[0] != image->get_name()) {
    return Usage(io, "", "unknown command " + args[0] + " (run, decode or image)");
  }
  auto commandName = [&app]() -> std::string {
    const std::vector<CLI::App *> parsed = app.get_subcommands();
    return parsed.empty() ? "" : parsed.back()->get_name();
  };
  try {
    std::vector<std::string> reversed(args.rbegin(), args.rend());
    app.parse(reversed);
  } catch (const CLI::CallForHelp &) {
    io.out << app.help();
    return 0;
  } catch (const CLI::CallForVersion &) {
    io.out << VersionText() << "\n";
    return 0;
  } catch (const CLI::ParseError &error) {
    return Usage(io, commandName(), Problem(error));
  }
  const std::string command = commandName();
  if (const std::vector<std::string> extras = app.remaining(true); !extras.empty()) {
    return Usage(io, command, Unexpected(extras.front()));
  }
  if (command.empty()) return Usage(io, "", "no command (run, decode or image)");
  try {
    if (command == "run") return RunCommand(commands.run, io);
    if (command == "decode") return DecodeCommand(commands.decode, io);
    return ImageCommand(commands.image, io);
  } catch (const UsageError &error) {
    return Usage(io, command, error.what());
  }
}

}  // namespace

int ErrlogSimMain(const std::vector<std::string> &args, CliIo &io) {
  // Every input is checked where it is read; an exception that still gets
  // here is a fault of the tool, said in one line rather than an abort.
  int status = 0;
  try {
    status = Dispatch(args, io);
  } catch (const std::exception &error) {
    io.err << "errlog-sim: internal error: " << error.what() << "\n";
    return kInternalError;
  }
  // A report or a file that did not reach standard output is a failed
  // write like any other, whichever write of the command it was.
  io.out.flush();
  if (io.out) return status;
  return FailedOutput(status, io.outError ? io.outError() : 0, io.err);
}

int FailedOutput(int status, int error, std::ostream &err) {
  err << "errlog-sim: standard output: cannot write" << (error != 0 ? std::string(": ") + std::strerror(error) : "")
      << "\n";
  return status == 0 || status == kConditionMet ? kFailure : status;
}

int ErrlogSimMain(const std::vector<std::string> &args, std::ostream &out, std::ostream &err) {
  std::istringstream none;
  CliIo io{none, out, err, false, false, false, nullptr, nullptr};
  return ErrlogSimMain(args, io);
}

}  // namespace errlogsim
