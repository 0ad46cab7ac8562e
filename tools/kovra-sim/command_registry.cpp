/*
 * Keeps the commands in a map keyed by (group, command), answers lookups with a pointer into it,
 * and fills it from each command family's registration function.
 */
#include "command_registry.h"

void CommandRegistry::add(uint8_t group, uint8_t command, const std::string& name, CommandHandler handler) {
  // Registering the same pair twice keeps only the later entry, since operator[] assigns over the
  // earlier one.
  entries_[{group, command}] = CommandEntry{name, std::move(handler)};
}

const CommandEntry* CommandRegistry::find(uint8_t group, uint8_t command) const {
  auto it = entries_.find({group, command});
  return it == entries_.end() ? nullptr : &it->second;
}

std::string CommandRegistry::name(uint8_t group, uint8_t command) const {
  const CommandEntry* e = find(group, command);
  if (e) return e->name;
  // Pairs with no entry get a made-up name: group 3, command 7 gives "group3/command7".
  return "group" + std::to_string(group) + "/command" + std::to_string(command);
}

void register_all_commands(CommandRegistry* registry) {
  // If two families register the same pair, the one called later here wins.
  register_status_commands(registry);
  register_coin_commands(registry);
  register_repair_commands(registry);
  register_change_commands(registry);
  register_directory_commands(registry);
  register_locker_commands(registry);
  register_convert_commands(registry);
  register_object_commands(registry);
  register_tell_commands(registry);
  register_stripe_download_commands(registry);
  register_beacon_commands(registry);
}
