// The twelve page commands and the screen list.
#include "quorvelin/client_ui/commands.h"

#include <fmt/format.h>
#include <gio/gio.h>

#include <memory>

#include "quorvelin/capture/sck.h"

namespace quorvelin {

nlohmann::json to_json(const DisplayChoice& choice) {
  // nlohmann's object keeps keys sorted, which happens to put "index" before "label".
  return nlohmann::json{{"index", choice.index}, {"label", choice.label}};
}

std::vector<DisplayChoice> display_choices(
    bool picked_by_system, const std::expected<std::vector<capture::DisplayInfo>, capture::Error>& displays) {
  if (picked_by_system) return {DisplayChoice{0, "Chosen when you press Share"}};
  if (!displays) return {};
  std::vector<DisplayChoice> out;
  for (const capture::DisplayInfo& d : *displays) {
    out.push_back(DisplayChoice{d.index, fmt::format("Screen {} ({}\u00d7{}){}", d.index + 1, d.width, d.height,
                                                     d.main ? ", main" : "")});
  }
  return out;
}

namespace {

struct Wait {
  std::function<void(std::expected<void, std::string>)> done;
};

struct ObjectUnref {
  void operator()(gpointer object) const noexcept { g_object_unref(object); }
};
struct ErrorFree {
  void operator()(GError* error) const noexcept { g_error_free(error); }
};

void on_ended(GObject* source, GAsyncResult* result, gpointer data) {
  std::unique_ptr<Wait> wait(static_cast<Wait*>(data));
  // The reference run_and_wait kept for the wait ends here.
  const std::unique_ptr<GSubprocess, ObjectUnref> child(G_SUBPROCESS(source));
  // The exit status is not ours to judge: the settings were asked to open either way.
  g_subprocess_wait_finish(child.get(), result, nullptr);
  wait->done({});
}

}  // namespace

void run_and_wait(std::string program, std::string argument,
                  std::function<void(std::expected<void, std::string>)> done) {
  GError* error = nullptr;
  GSubprocess* child = g_subprocess_new(G_SUBPROCESS_FLAGS_NONE, &error, program.c_str(), argument.c_str(), nullptr);
  const std::unique_ptr<GError, ErrorFree> owned_error(error);
  if (!child) {
    done(std::unexpected(error ? std::string(error->message) : "cannot start " + program));
    return;
  }
  g_subprocess_wait_async(child, nullptr, on_ended, new Wait{std::move(done)});
}

CommandServices system_services() {
  CommandServices s;
  s.picked_by_system = [] { return capture::display_picked_by_system(); };
  s.displays = [] { return capture::displays(); };
  s.load_saved = [] { return quorvelin::load_saved(); };
  return s;
}

void Commands::operator()(std::string_view name, const nlohmann::json& args, const webshell::Reply& reply) const {
  using webshell::Error;
  const nlohmann::json null;
  // Every argument is checked before anything runs; the first bad one answers for the command.
  auto fail = [&](const Error& e) { reply(e); };

  if (name == "start_share") {
    auto room = webshell::text_arg(args, name, "room");
    if (!room) return fail(room.error());
    auto code = webshell::text_arg(args, name, "code");
    if (!code) return fail(code.error());
    auto display = webshell::unsigned_arg(args, name, "display");
    if (!display) return fail(display.error());
    auto audio = webshell::bool_arg(args, name, "audio");
    if (!audio) return fail(audio.error());
    auto device = webshell::optional_text_arg(args, name, "audioDevice");
    if (!device) return fail(device.error());
    auto optimize = webshell::bool_arg(args, name, "optimizeVideo");
    if (!optimize) return fail(optimize.error());
    auto started = start_share(app_, *state_, *room, *code, *display, *audio, *device, *optimize);
    if (!started) return reply(Error{started.error()});
    return reply(null);
  }
  if (name == "stop" || name == "pause" || name == "resume") {
    client::Command command = client::command::Stop{};
    if (name == "pause") command = client::command::Pause{};
    if (name == "resume") command = client::command::Resume{};
    send(*state_, std::move(command));
    return reply(null);
  }
  if (name == "set_audio" || name == "set_optimize_video") {
    auto on = webshell::bool_arg(args, name, "on");
    if (!on) return fail(on.error());
    if (name == "set_audio") {
      send(*state_, client::command::SetAudio{*on});
    } else {
      send(*state_, client::command::SetOptimizeVideo{*on});
    }
    return reply(null);
  }
  if (name == "set_audio_device") {
    auto id = webshell::optional_text_arg(args, name, "id");
    if (!id) return fail(id.error());
    send(*state_, client::command::SetAudioDevice{*id});
    return reply(null);
  }
  if (name == "displays") {
    const bool picked = services_.picked_by_system();
    nlohmann::json list = nlohmann::json::array();
    for (const DisplayChoice& c :
         display_choices(picked, picked ? std::vector<capture::DisplayInfo>{} : services_.displays()))
      list.push_back(to_json(c));
    return reply(list);
  }
  if (name == "recent_rooms") {
    nlohmann::json list = nlohmann::json::array();
    for (const std::string& room : services_.load_saved().recent_rooms) list.push_back(room);
    return reply(list);
  }
  if (name == "audio_devices") return reply(nlohmann::json::array());
  if (name == "audio_device_choice") return reply(nlohmann::json(false));
  if (name == "open_permission_settings") {
    run_and_wait(services_.opener, std::string(kPermissionSettingsLink), [reply](std::expected<void, std::string> r) {
      if (r) {
        reply(nlohmann::json());
      } else {
        reply(Error{r.error()});
      }
    });
    return;
  }
  reply(webshell::NotHandled{});
}

}  // namespace quorvelin
