// Reading a scenario; see scenario.h. Pure functions, safe from any thread.
#include "sim/scenario.h"

#include <charconv>
#include <functional>

namespace loomcore::sim {

using nlohmann::json;

namespace {

// Builds a Scenario from JSON and from command-line flags. applyScenarioJSON() walks the settings
// and users, handing each device to readDevice() and its files to readStoredFile();
// parseCommandLine() runs it on the scenario file before going over the flags, so both sources
// write to one Scenario and the later one wins. The JSON readers fill an out parameter and stop at
// the first error, leaving in place what was stored before it, so the result is only meaningful
// when the status is OK.
template <class T>
Status readInt(const json& v, const std::string& key, T& out) {
  if (!v.is_number_integer()) return Status::Error("setting " + key + " must be an integer");
  out = v.get<T>();
  return Status::OK();
}

// Only the members present are written, so settings the document leaves out keep the value they
// had in out.
Status readSettings(const json& s, Settings& out) {
  if (!s.is_object()) return Status::Error("settings must be an object");
  // Named members rather than a structured binding: clang 14 cannot
  // capture a binding in the lambdas below.
  for (const auto& member : s.items()) {
    const std::string& key = member.key();
    const json& v = member.value();
    Status st;
    // The type is tested before get(), because nlohmann::json throws on a mismatch and these
    // readers report errors as a Status instead. The lambdas refer to this turn's key and v, and
    // are used only within it.
    auto str = [&](std::string& field) {
      if (!v.is_string()) return Status::Error("setting " + key + " must be a string");
      field = v.get<std::string>();
      return Status::OK();
    };
    auto flag = [&](bool& field) {
      if (!v.is_boolean()) return Status::Error("setting " + key + " must be a boolean");
      field = v.get<bool>();
      return Status::OK();
    };
    auto millis = [&](std::chrono::milliseconds& field) {
      std::int64_t ms = 0;
      Status r = readInt(v, key, ms);
      field = std::chrono::milliseconds(ms);
      return r;
    };
    if (key == "listenAddress")
      st = str(out.listenAddress);
    else if (key == "port")
      st = readInt(v, key, out.port);
    else if (key == "ioThreads")
      st = readInt(v, key, out.ioThreads);
    else if (key == "networkDrive")
      st = str(out.networkDrive);
    else if (key == "deviceArtifactRoot")
      st = str(out.deviceArtifactRoot);
    else if (key == "modelAPIPort")
      st = readInt(v, key, out.modelAPIPort);
    else if (key == "servedModelID")
      st = str(out.servedModelID);
    else if (key == "downloadBytesPerSecond")
      st = readInt(v, key, out.downloadBytesPerSecond);
    else if (key == "verifyBytesPerSecond")
      st = readInt(v, key, out.verifyBytesPerSecond);
    else if (key == "imageTransferBytesPerSecond")
      st = readInt(v, key, out.imageTransferBytesPerSecond);
    else if (key == "imageLoadMillis")
      st = millis(out.imageLoadDuration);
    else if (key == "serviceStageMillis")
      st = millis(out.serviceStageDuration);
    else if (key == "deployWaitsForStart")
      st = flag(out.deployWaitsForStart);
    else if (key == "deployRequiresLoadedImage")
      st = flag(out.deployRequiresLoadedImage);
    else if (key == "deployChecksRendering")
      st = flag(out.deployChecksRendering);
    else if (key == "uploadBytesPerSecond")
      st = readInt(v, key, out.uploadBytesPerSecond);
    else if (key == "control")
      st = flag(out.control);
    else if (key == "baseImages") {
      // Entries are added one by one to the existing map: a repeated image gets the new base, and
      // the others stay.
      if (!v.is_object())
        return Status::Error("setting baseImages must be an object of image references");
      for (const auto& [image, base] : v.items()) {
        if (!base.is_string())
          return Status::Error("setting baseImages must map to image references");
        out.baseImages[image] = base.get<std::string>();
      }
    } else
      st = Status::Error("unknown setting: " + key);
    // The branches above only set st; this one check turns a failure from whichever ran into the
    // result.
    if (!st.ok()) return st;
  }
  return Status::OK();
}

// {"namespace", "role", "name", "size", "sha256"}: a verified file.
Status readStoredFile(const json& f, StoredFile& out) {
  if (!f.is_object()) return Status::Error("a stored file must be an object");
  for (const auto& [key, v] : f.items()) {
    // text stays null for a key other than these four, which leaves size and unknown keys to the
    // branches below. A text key with a value that is not a string matches neither branch and gets
    // the same error as an unknown key.
    std::string* text = key == "namespace" ? &out.nameSpace
                        : key == "role"    ? &out.role
                        : key == "name"    ? &out.name
                        : key == "sha256"  ? &out.sha256
                                           : nullptr;
    if (text != nullptr && v.is_string()) {
      *text = v.get<std::string>();
    } else if (key == "size" && v.is_number_unsigned()) {
      out.size = v.get<std::uint64_t>();
    } else {
      return Status::Error("stored file member " + key + " is unknown or of the wrong type");
    }
  }
  // size and sha256 are not required; when absent they keep the defaults of StoredFile.
  if (out.nameSpace.empty() || out.role.empty() || out.name.empty()) {
    return Status::Error("a stored file needs a namespace, a role and a name");
  }
  return Status::OK();
}

// Files are returned in stored rather than in the device, because a Scenario entry also needs the
// user id, which is known only to applyScenarioJSON().
Status readDevice(const json& d, Device& out, std::vector<StoredFile>& stored) {
  if (!d.is_object()) return Status::Error("a device must be an object");
  for (const auto& member : d.items()) {
    const std::string& key = member.key();
    const json& v = member.value();
    auto str = [&](std::string& field) {
      if (!v.is_string()) return Status::Error("device member " + key + " must be a string");
      field = v.get<std::string>();
      return Status::OK();
    };
    Status st;
    if (key == "serialNumber")
      st = str(out.serialNumber);
    else if (key == "name")
      st = str(out.name);
    else if (key == "model")
      st = str(out.model);
    else if (key == "ip")
      st = str(out.ip);
    else if (key == "online") {
      if (!v.is_boolean()) return Status::Error("device member online must be a boolean");
      out.online = v.get<bool>();
    } else if (key == "resources") {
      // Taken over as raw JSON of whatever type, while services must be an object and ollamaPs an
      // array.
      out.resources = v;
    } else if (key == "services") {
      if (!v.is_object()) return Status::Error("device member services must be an object");
      out.services = v;
    } else if (key == "ollamaPs") {
      if (!v.is_array()) return Status::Error("device member ollamaPs must be an array");
      out.ollamaPs = v;
    } else if (key == "storedFiles") {
      if (!v.is_array()) return Status::Error("device member storedFiles must be an array");
      for (const json& f : v) {
        StoredFile file;
        if (Status s = readStoredFile(f, file); !s.ok()) return s;
        stored.push_back(std::move(file));
      }
    } else {
      st = Status::Error("unknown device member: " + key);
    }
    if (!st.ok()) return st;
  }
  // The serial number is the one required member. Checking after the loop catches both a missing
  // and an empty one.
  if (out.serialNumber.empty()) return Status::Error("a device needs a serialNumber");
  return Status::OK();
}

// The whole text must be a number that fits T. For "80x" from_chars stops at the x, so p is not
// the end and the text is refused; empty text, leading blanks and a plus sign fail too, and a
// value out of range comes back as an error in ec.
template <class T>
Status number(const std::string& flag, const std::string& text, T& out) {
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  if (ec != std::errc() || p != text.data() + text.size()) {
    return Status::Error(flag + " needs a number, not \"" + text + "\"");
  }
  return Status::OK();
}

}  // namespace

// Works on top of what out already holds: settings are overwritten, while devices and stored files
// are appended. Applying two documents in turn therefore adds up their devices.
Status applyScenarioJSON(const json& doc, Scenario& out) {
  if (!doc.is_object()) return Status::Error("a scenario must be a JSON object");
  for (const auto& [key, v] : doc.items()) {
    if (key == "settings") {
      Status s = readSettings(v, out.settings);
      if (!s.ok()) return s;
    } else if (key == "users") {
      if (!v.is_object()) return Status::Error("users must be an object of device lists");
      for (const auto& [user, list] : v.items()) {
        if (!list.is_array()) return Status::Error("the devices of " + user + " must be an array");
        for (const auto& d : list) {
          Device dev;
          std::vector<StoredFile> stored;
          Status s = readDevice(d, dev, stored);
          // readDevice() does not know whose device it reads, so the user is added to the message
          // here.
          if (!s.ok()) return Status::Wrap("user " + user, s);
          // This has to come before the device is moved into out.devices, since each entry copies
          // dev.serialNumber.
          for (StoredFile& f : stored) {
            out.storedFiles.push_back({user, dev.serialNumber, std::move(f)});
          }
          out.devices.emplace_back(user, std::move(dev));
        }
      }
    } else {
      return Status::Error("unknown scenario member: " + key);
    }
  }
  return Status::OK();
}

std::string usage() {
  return "usage: model-host-sim [--scenario FILE] [--port N] [--drive DIR] [--url-file FILE]\n"
         "                      [--download-bps N] [--verify-bps N] [--image-bps N] [--upload-bps "
         "N]\n"
         "                      [--image-load-ms N] [--stage-ms N] [--control]\n"
         "                      [--user ID --device SERIAL[,NAME[,MODEL[,offline]]]...]...\n";
}

// Goes over the arguments twice: first for scenario files only, then for all flags in order. With
// --port 1 --scenario f the port is 1 even if f sets another. Devices from flags are added behind
// those from the file. The first error ends the parse and no Scenario is returned.
Result<Scenario> parseCommandLine(
    const std::vector<std::string>& args,
    const std::function<Result<std::string>(const std::string&)>& readFile) {
  Scenario sc;
  // The scenario file first, wherever it stands, so that flags override it.
  for (std::size_t i = 0; i + 1 < args.size(); ++i) {
    if (args[i] != "--scenario") continue;
    auto text = readFile(args[i + 1]);
    if (!text.ok()) return Status::Wrap("scenario " + args[i + 1], text.status());
    // With exceptions turned off, bad JSON gives a discarded value, which the next line turns into
    // an error naming the file.
    json doc = json::parse(*text, nullptr, false);
    if (doc.is_discarded()) return Status::Error("scenario " + args[i + 1] + " is not valid JSON");
    Status s = applyScenarioJSON(doc, sc);
    if (!s.ok()) return Status::Wrap("scenario " + args[i + 1], s);
  }
  // Stays in force for each following --device until the next --user, so one user can be given
  // several devices. A --user without a --device adds nothing to the scenario.
  std::string user;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& flag = args[i];
    if (flag == "--control") {  // the one flag without a value
      sc.settings.control = true;
      continue;
    }
    // Every flag from here on takes a value, so this check must precede the step to the next
    // argument. An unknown flag in last place is therefore reported as needing a value.
    if (i + 1 >= args.size()) return Status::Error(flag + " needs a value");
    const std::string& v = args[++i];
    Status s;
    std::int64_t ms = 0;
    // Already applied in the first pass; its value was stepped over above.
    if (flag == "--scenario") continue;
    if (flag == "--port")
      s = number(flag, v, sc.settings.port);
    else if (flag == "--drive")
      sc.settings.networkDrive = v;
    else if (flag == "--url-file")
      sc.urlFile = v;
    else if (flag == "--download-bps")
      s = number(flag, v, sc.settings.downloadBytesPerSecond);
    else if (flag == "--verify-bps")
      s = number(flag, v, sc.settings.verifyBytesPerSecond);
    else if (flag == "--image-bps")
      s = number(flag, v, sc.settings.imageTransferBytesPerSecond);
    else if (flag == "--upload-bps")
      s = number(flag, v, sc.settings.uploadBytesPerSecond);
    else if (flag == "--image-load-ms") {
      // Parsed into a plain integer first, because from_chars cannot fill a duration. On a failed
      // parse the check at the end of the loop returns the error.
      s = number(flag, v, ms);
      sc.settings.imageLoadDuration = std::chrono::milliseconds(ms);
    } else if (flag == "--stage-ms") {
      s = number(flag, v, ms);
      sc.settings.serviceStageDuration = std::chrono::milliseconds(ms);
    } else if (flag == "--user") {
      user = v;
    } else if (flag == "--device") {
      if (user.empty()) return Status::Error("--device needs a --user before it");
      std::vector<std::string> parts;
      std::size_t start = 0;
      for (;;) {
        auto comma = v.find(',', start);
        // For the last field comma is npos, and npos - start is still at least the remaining
        // length, so substr takes the rest. "A,B" gives "A" from 0 to 1, then "B" from 2 on.
        parts.push_back(v.substr(start, comma - start));
        if (comma == std::string::npos) break;
        start = comma + 1;
      }
      // parts has at least one element, as the loop pushes before it can stop, so parts[0] exists
      // even for an empty value.
      if (parts.size() > 4 || parts[0].empty() || (parts.size() == 4 && parts[3] != "offline")) {
        return Status::Error("--device wants SERIAL[,NAME[,MODEL[,offline]]], not \"" + v + "\"");
      }
      // A serial alone doubles as the name: "T5K-001" gives a device named T5K-001.
      Device d = makeDevice(parts[0], parts.size() > 1 ? parts[1] : parts[0]);
      // An empty model field keeps the model set by makeDevice(), so "S,N,,offline" takes a device
      // offline without choosing a model.
      if (parts.size() > 2 && !parts[2].empty()) d.model = parts[2];
      // The check above lets a fourth field through only if it is "offline", so counting the
      // fields is enough here.
      d.online = parts.size() < 4;
      sc.devices.emplace_back(user, std::move(d));
    } else {
      return Status::Error("unknown flag " + flag);
    }
    if (!s.ok()) return s;
  }
  return sc;
}

}  // namespace loomcore::sim
