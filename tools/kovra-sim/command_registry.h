// The table of commands the simulated servers answer, keyed by (command group, command). Each
// command's server side registers a handler here; the exchange looks it up after the request has
// been decrypted and its key proven. Handlers get the server id, the coin table, the ticket books
// and the plaintext payload, and return a status and a plaintext body; framing and encryption are
// not their concern. A handler that changes numbers saves them (`CoinTable::modify`) before it
// returns. Built once before the servers start, read-only afterwards: safe from any thread then.
#pragma once
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "coin_table.h"
#include "directory_store.h"
#include "legacy_store.h"
#include "mailbox_store.h"
#include "object_store.h"
#include "sim_wire.h"
#include "ticket_book.h"

struct CommandContext {
  int server = 0;
  CoinTable* table = nullptr;
  TicketBooks* tickets = nullptr;  // absent where no command needs them (some tests)
  const SimRequest* request = nullptr;
  const uint8_t* payload = nullptr;  // decrypted, after the challenge
  size_t payload_length = 0;
  const uint8_t* challenge = nullptr;  // the request's 16 challenge bytes, decrypted
  DirectoryStore* directory = nullptr;  // absent where the directory is not served (some tests)
  LegacyStore* legacy = nullptr;        // absent where conversion is not served (some tests)
  ObjectStore* objects = nullptr;       // absent where the object commands are not served (some tests)
  MailboxStore* mailboxes = nullptr;    // absent where TELL is not served (some tests)
};

struct CommandReply {
  uint8_t status = kStSuccess;
  std::vector<uint8_t> body;  // plaintext; wiped by the exchange once framed
};

using CommandHandler = std::function<void(const CommandContext&, CommandReply*)>;

struct CommandEntry {
  std::string name;
  CommandHandler handler;
};

class CommandRegistry {
 public:
  // Adds or replaces a command.
  void add(uint8_t group, uint8_t command, const std::string& name, CommandHandler handler);
  // The entry for the command, or null when the servers do not serve it.
  const CommandEntry* find(uint8_t group, uint8_t command) const;
  // "echo", "version", ..., or "group%u/command%u" for unknown ones.
  std::string name(uint8_t group, uint8_t command) const;

 private:
  std::map<std::pair<uint8_t, uint8_t>, CommandEntry> entries_;
};

// Group 0: echo (0), version (1) and count (3).
void register_status_commands(CommandRegistry* registry);
// The coin commands: detect (1/10), detect-hash (1/12), POWN (1/20), POWN SUM (1/21), find (2/60).
void register_coin_commands(CommandRegistry* registry);
// Tickets and repair: get-ticket (2/40), FIX2 (2/61), GetEncryptTicket (4/44), FixEncrypted (4/45).
void register_repair_commands(CommandRegistry* registry);
// Group 9: make change (9/90), get serial numbers (9/91) and join (9/93).
void register_change_commands(CommandRegistry* registry);
// The directory, group 16: users (140-143), lists (144-146), the change feed (147) and the server
// records (149, 150).
void register_directory_commands(CommandRegistry* registry);
// Lockers: peek (8/83), download (8/8), put with sum (8/82), put (8/80).
void register_locker_commands(CommandRegistry* registry);
// Conversion of legacy coins: ShardSwitchNoSum (10/175), ConvertAuthenticate (10/176),
// ConvertPickup (10/177) and ConvertGetSNs (10/178).
void register_convert_commands(CommandRegistry* registry);
// The object transfers of the mail servers, group 6: BEGIN (76), PUT_RANGE (77), TRANSFER_STATUS
// (78), COMMIT (79), ABORT (80), INFO (81), GET_RANGE (82), CAPABILITIES (83), DELETE (84); other
// servers answer 89.
void register_object_commands(CommandRegistry* registry);
// TELL (6/71) on the mail servers: stores one notification per recipient in its mailbox; other
// servers answer 89.
void register_tell_commands(CommandRegistry* registry);
// DOWNLOAD (6/74) on the mail servers: one 262144-byte page of a committed stripe; other servers
// answer 89.
void register_stripe_download_commands(CommandRegistry* registry);
// PING (6/72, held until mail arrives) and PEEK (6/73) on the mail servers: a mailbox's
// notifications after a time; other servers answer 89.
void register_beacon_commands(CommandRegistry* registry);
// Every command the simulator serves.
void register_all_commands(CommandRegistry* registry);
