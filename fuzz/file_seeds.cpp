/*
 * Builds the seed corpus of eight fuzz targets, one folder per target, mostly by running the
 * product's own writers (legacy files, coin images, configuration, tasks, receipts) and copying
 * what they leave on disk, and by laying out the locker and directory answers byte by byte.
 * write_file_seeds points the data root at a scratch folder under the output before any writer
 * runs, because those writers place their files relative to it; the scratch folder is removed and
 * the data root reset at the end. Every SeedDir adds to one shared counter of files written and
 * keeps its own failure flag, and the result is -1 when any flag is false. stored_files must run
 * before json_texts, since it appends the task and receipt texts that json_texts then writes
 * behind each selector byte.
 */
#include "file_seeds.h"

#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "coins/coin_file_format.h"
#include "coins/receipts.h"
#include "fuzz_scratch.h"
#include "runtime/config.h"
#include "runtime/data_root.h"
#include "runtime/fs.h"
#include "runtime/task_registry.h"
#include "legacy_files.h"
#include "services/locker.h"

namespace {

using Bytes = std::vector<uint8_t>;

// One target's output folder: `written` points at the counter all SeedDirs share, so the total
// spans every target, and `ok` drops to false on any failed open, write or close and never returns
// to true.
struct SeedDir {
  std::string dir;
  int* written;
  bool ok = true;
  // Writes the bytes whole to `dir/name`, replacing any earlier file of that name; a failed open
  // returns without counting, while a short write or a failed close still counts the file but
  // clears `ok`.
  void put(const std::string& name, const Bytes& bytes) {
    FILE* f = std::fopen((dir + "/" + name).c_str(), "wb");
    if (!f) {
      ok = false;
      return;
    }
    if (std::fwrite(bytes.data(), 1, bytes.size(), f) != bytes.size()) ok = false;
    if (std::fclose(f) != 0) ok = false;
    ++*written;
  }
  // The prefix (none by default) goes before the text, which is how the JSON and stored-file seeds
  // carry the selector byte their targets read first.
  void put_text(const std::string& name, const std::string& text, const Bytes& prefix = {}) {
    Bytes b = prefix;
    b.insert(b.end(), text.begin(), text.end());
    put(name, b);
  }
};


// Appends the low `n` bytes of `v`, most significant first; for example v = 0x0102 with n = 2
// gives 01 02, and with n = 4 gives 00 00 01 02.
void be(Bytes* b, uint64_t v, int n) {
  for (int i = n - 1; i >= 0; --i) b->push_back(uint8_t(v >> (8 * i)));
}

// Every number depends only on the serial, the server index and the byte index (truncated to 8
// bits), so each run writes identical coin files; for serial 11, server 0, byte 0 the value is 33,
// and the status cycles 0, 1, 2 across servers.
Coin sample_coin(uint32_t serial, int8_t denomination) {
  Coin c;
  c.serial_number = serial;
  c.denomination = denomination;
  for (int s = 0; s < kServerCount; ++s)
    for (size_t i = 0; i < kAnSize; ++i) c.an[s][i] = uint8_t(serial * 3 + s * 17 + i);
  for (int s = 0; s < kServerCount; ++s) c.pown_status[s] = uint8_t(s % 3);
  return c;
}

// Legacy coin files as the simulator writes them, both generations, one coin and several, with and
// without expiry; then the shapes the stack reader must walk: the "zb" key, bare serials, escapes
// and nesting in skipped members, short numbers.
void legacy_files(SeedDir* d, const std::string& scratch) {
  // Two generations times one and three coins give four files; the serials start at 6291455 or
  // 0x10000 and each further coin adds one.
  for (uint8_t gen : {uint8_t(1), uint8_t(2)}) {
    for (size_t n : {size_t(1), size_t(3)}) {
      std::vector<SimLegacyCoin> coins(n);
      for (size_t k = 0; k < n; ++k) {
        coins[k].id.generation = gen;
        coins[k].id.serial = gen == 1 ? uint32_t(6291455 + k) : uint32_t(0x10000 + k);
        for (int s = 0; s < kServerCount; ++s) {
          uint8_t an[16];
          for (int i = 0; i < 16; ++i) an[i] = uint8_t(k * 31 + s * 7 + i);
          coins[k].numbers.emplace_back(an, sizeof an);
        }
      }
      // The extension follows the generation, and the seed is exactly what sim_write_legacy_file
      // left at the scratch path, read back rather than rebuilt; a failed write or read skips only
      // this file and marks the folder failed.
      const std::string name = "sim-" + std::to_string(gen) + "-" + std::to_string(n) + (gen == 1 ? ".stack" : ".bin");
      const std::string path = scratch + "/" + name;
      std::string bytes;
      if (sim_write_legacy_file(path, coins) != RC_OK || read_regular_file(path, &bytes) != RC_OK) {
        d->ok = false;
        continue;
      }
      d->put(name, Bytes(bytes.begin(), bytes.end()));
    }
  }
  // One number list shared by both hand-made stacks: a 32-digit hex entry, a short one and one
  // with non-hex characters, so a single coin meets all three shapes.
  const std::string an = "[\"00112233445566778899aabbccddeeff\",\"abcd\",\"0011zz33445566778899aabbccddeeff\"]";
  d->put_text("zb.stack", "{\"zb\":[{\"sn\":5,\"an\":" + an + ",\"ed\":\"0-2020\"}]}");
  // An unknown top-level member whose first object holds an escaped quote and bracket inside a
  // string, a nested object with empty containers and a serial written as a string, followed by a
  // second coin at serial 16777216.
  d->put_text("skipped.stack", "{\"zorbit\":[{\"x\":\"a\\\"}]\",\"y\":{\"sn\":9,\"z\":[[{}]]},\"sn\":\"4294967297\",\"an\":" + an +
                                   "},{\"sn\":16777216,\"an\":" + an + "}]}");
}

// Requests as the tests send them: plain GETs, forms, JSON bodies, tokens, encoded parameters.
void http_requests(SeedDir* d) {
  const std::string body = "{\"wallet\":\"Default\",\"amount\":\"1.5\",\"memo\":\"caf\\u00e9\"}";
  const std::string form = "name=Savings&password=secret%20words&flag=no";
  const std::string seeds[] = {
      "GET /api/program/echo HTTP/1.1\r\nHost: 127.0.0.1:8080\r\n\r\n",
      "GET /api/wallets/balance?wallet=Default&details=true&n=-12 HTTP/1.1\r\nHost: localhost\r\n"
      "Origin: http://127.0.0.1:8080\r\nSec-Fetch-Site: same-origin\r\n\r\n",
      "POST /api/wallets/create HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/x-www-form-urlencoded\r\n"
      "Content-Length: " + std::to_string(form.size()) + "\r\n\r\n" + form,
      "POST /api/transactions/deposit HTTP/1.1\r\nHost: [::1]:8080\r\nContent-Type: application/json\r\n"
      "Authorization: Bearer 0123456789abcdef\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body,
      "OPTIONS /api/wallets/list HTTP/1.1\r\nOrigin: null\r\nAccess-Control-Request-Method: POST\r\n\r\n",
      "GET /api/pelko/email?id=0123456789abcdef0123456789ABCDEF&a=1&a=2&a=%41%zz+b HTTP/1.0\r\n\r\n",
  };
  // Seeds are named by position, request_0 to request_5.
  int i = 0;
  for (const std::string& s : seeds) d->put_text("request_" + std::to_string(i++), s);
}

// JSON texts: a request body, a task file and a receipt, each behind each selector byte the target
// reads first (the member name it looks for and the capacity).
void json_texts(SeedDir* d, const std::vector<std::string>& texts) {
  // The counter runs across texts and selectors, so each text takes four consecutive names, json_0
  // to json_3 for the first.
  int i = 0;
  for (const std::string& t : texts)
    for (uint8_t selector : {uint8_t(0x00), uint8_t(0x49), uint8_t(0xFC), uint8_t(0x33)})
      d->put_text("json_" + std::to_string(i++), t, {selector});
}

// Only a failed format 10 image marks the folder failed; a v9 image that cannot be built is simply
// left out.
void coin_files(SeedDir* d) {
  const Coin one = sample_coin(1234567, 3);
  Secret image;
  if (coin_image_v9_single(one, &image) == RC_OK) d->put("single_v9", Bytes(image.data(), image.data() + image.size()));
  // Denominations 0, 1 and -2 include a zero and a negative value; multi_v9_one builds the multi
  // format from only the first coin of the same array.
  const Coin many[] = {sample_coin(11, 0), sample_coin(12, 1), sample_coin(13, -2)};
  if (coin_image_v9_multi(many, 3, &image) == RC_OK) d->put("multi_v9", Bytes(image.data(), image.data() + image.size()));
  if (coin_image_v9_multi(many, 1, &image) == RC_OK) d->put("multi_v9_one", Bytes(image.data(), image.data() + image.size()));
  // Fixed salt and nonce make the format 10 image identical on every run, and kCoinFileKey is the
  // same key the coin target decrypts with.
  uint8_t salt[16], nonce[12];
  for (int i = 0; i < 16; ++i) salt[i] = uint8_t(0xA0 + i);
  for (int i = 0; i < 12; ++i) nonce[i] = uint8_t(0x30 + i);
  uint8_t v10[kType10FileSize];
  if (type10_build_image(one, fuzzfix::kCoinFileKey, salt, nonce, Type10Reserved{}, v10) == RC_OK)
    d->put("single_v10", Bytes(v10, v10 + sizeof v10));
  else
    d->ok = false;
}

// The files the configuration writer makes: the defaults, then settings a user changes.
void config_files(SeedDir* d) {
  // Starting from defaults makes the first file independent of any earlier configuration state;
  // each file is read back from config_path, where the writer put it.
  config_reset_defaults();
  if (config_write_file() != RC_OK) d->ok = false;
  std::string text;
  if (read_regular_file(config_path(), &text) == RC_OK) d->put_text("default", text);
  // Changes go into a snapshot and are installed with config_replace before the second write, so
  // "changed" holds the writer's own rendering of them.
  ConfigSettings s = config_snapshot();
  s.current_wallet = "Savings";
  s.allowed_origins = "http://localhost:5173,null";
  s.api_token_scope_all = true;
  s.drd_sync_shards = 25;
  s.default_inbox_fee_units = 300000000;
  s.default_inbox_fee_set = true;
  config_replace(s);
  if (config_write_file() != RC_OK) d->ok = false;
  if (read_regular_file(config_path(), &text) == RC_OK) d->put_text("changed", text);
  // The hand-edited text opens with a UTF-8 byte-order mark and mixes CRLF and LF endings, a
  // setting without spaces around the equals sign, a zero value and a line that is no setting.
  d->put_text("hand_edited", "\xEF\xBB\xBF# edited\r\ndefault_wallet = Spare\r\ndrd_sync_page_size=0\nnot a line\n");
  // Restores defaults so nothing run after this function sees the changed settings.
  config_reset_defaults();
}

// One server's answer as the locker target reads it: status, flags (answered, proven), coins put.
void locker_answers(SeedDir* d) {
  Bytes tokens;
  for (const LockerToken& t : {LockerToken{1, 5001}, LockerToken{-1, 77}, LockerToken{6, 9}}) {
    uint8_t w[kLockerTokenSize];
    locker_token_put(t, w);
    tokens.insert(tokens.end(), w, w + kLockerTokenSize);
  }
  // Layout read by the locker target: status byte, flag byte (bit 0 answered, bit 1 proven, so 3
  // is both and 1 answered only), count of coins put, then the body.
  Bytes peek = {241, 3, 0};
  peek.insert(peek.end(), tokens.begin(), tokens.end());
  peek.push_back(0x3E);
  peek.push_back(0x3E);
  d->put("peek", peek);
  d->put("empty", {179, 3, 0});
  // A count of 11 coins against a body of only four bytes.
  d->put("mixed_put", {243, 3, 11, 0x5A, 0x03, 0x3E, 0x3E});
  d->put("unproven", {241, 1, 0, 0x3E, 0x3E});
}

// Multi-byte integers are big-endian: denomination, 4-byte serial, 8-byte fee, three single bytes,
// two 8-byte times with the first 100 below `updated`, then each name behind one length byte and
// the description behind two; the seeds keep names short enough for one byte.
Bytes user_record(int8_t den, uint32_t sn, int64_t updated, const std::string& first, const std::string& last,
                  const std::string& description) {
  Bytes b;
  b.push_back(uint8_t(den));
  be(&b, sn, 4);
  be(&b, 2500000, 8);  // inbox fee
  b.push_back(3);
  b.push_back(7);
  b.push_back(0);
  be(&b, uint64_t(updated - 100), 8);
  be(&b, uint64_t(updated), 8);
  b.push_back(uint8_t(first.size()));
  b.insert(b.end(), first.begin(), first.end());
  b.push_back(uint8_t(last.size()));
  b.insert(b.end(), last.begin(), last.end());
  be(&b, description.size(), 2);
  b.insert(b.end(), description.begin(), description.end());
  return b;
}

// Role byte, a byte 1, the 4-byte serial, three fixed 8-byte times, then a 2-byte count of the two
// 4-byte TLVs that follow.
Bytes server_record(uint8_t role, uint32_t sn) {
  Bytes b = {role, 1};
  be(&b, sn, 4);
  be(&b, 1700000000, 8);
  be(&b, 1700000100, 8);
  be(&b, 1700000200, 8);
  be(&b, 2, 2);  // TLVs
  b.insert(b.end(), {1, 0, 1, 7});
  b.insert(b.end(), {2, 0, 1, 1});
  return b;
}

void directory_answers(SeedDir* d) {
  const Bytes ann = user_record(3, 77, 1700000500, "Ann", "Lee", "Paints");
  const Bytes bo = user_record(1, 78, 1700000600, "Bo", "", "");
  // Selector 0 routes to read_page, which takes the next byte as flags and the following two as
  // the count 3 it checks against the entries returned: Ann, a tombstone for serial 79, then Bo.
  Bytes page = {0, 1, 0, 3};  // selector, flags (more), count 3
  page.push_back(0);
  page.insert(page.end(), ann.begin(), ann.end());
  page.insert(page.end(), {1, 2});  // tombstone
  be(&page, 79, 4);
  be(&page, 1700000550, 8);
  page.push_back(0);
  page.insert(page.end(), bo.begin(), bo.end());
  d->put("page", page);
  // Flags 2 with a count of zero.
  d->put("page_resync", {0, 2, 0, 0});
  // Selector 1 routes to read_records, which tries the same bytes both as a user record and as a
  // server record.
  Bytes record = {1};
  record.insert(record.end(), ann.begin(), ann.end());
  d->put("user_record", record);
  const Bytes server = server_record(2, 4040);
  record = {1};
  record.insert(record.end(), server.begin(), server.end());
  d->put("server_record", record);
  // The merges: three servers answering the same two users, then a server-get answer.
  Bytes merged = {2};
  Bytes both = ann;
  both.insert(both.end(), bo.begin(), bo.end());
  // Each body is a 2-byte length followed by both records, the framing merge() splits back into up
  // to 25 bodies, so the merges see three identical answers.
  for (int s = 0; s < 3; ++s) {
    be(&merged, both.size(), 2);
    merged.insert(merged.end(), both.begin(), both.end());
  }
  d->put("merge_users", merged);
  Bytes servers = {2};
  Bytes answer;
  // This answer is the 2-byte value 1 followed by the server record, then framed by its own 2-byte
  // length like the user bodies.
  be(&answer, 1, 2);
  answer.insert(answer.end(), server.begin(), server.end());
  be(&servers, answer.size(), 2);
  servers.insert(servers.end(), answer.begin(), answer.end());
  d->put("merge_servers", servers);
}

// Task files and a receipt as the writers leave them, behind the stored-file target's selector.
void stored_files(SeedDir* d, std::vector<std::string>* json_out) {
  // Without a task id nothing else here can be written, since both task seeds and the receipt
  // refer to it.
  std::string id;
  if (task_create(&id, "Starting deposit") != RC_OK) {
    d->ok = false;
    return;
  }
  std::string text;
  (void)task_set_counts(id, 3, 1, 0, 1, 0, 0);
  // Each state of the task file is read back after its writer runs; the text becomes a stored-file
  // seed behind selector 0 (running), 2 (done) or 1 (receipt) and also joins json_out for the JSON
  // target.
  if (read_regular_file(task_file_path(id), &text) == RC_OK) {
    d->put_text("task_running", text, {0});
    json_out->push_back(text);
  }
  (void)task_complete(id, "Deposit complete", "{\"wallet\":\"Default\",\"receipt\":\"r.json\",\"coins\":[1,2,{\"a\":\"\\u00e9\"}]}");
  if (read_regular_file(task_file_path(id), &text) == RC_OK) {
    d->put_text("task_done", text, {2});
    json_out->push_back(text);
  }
  ReceiptInput in;
  // data_root() is the scratch folder at this point, so the wallet path lies inside the scratch
  // tree.
  in.wallet_path = data_root() + "/Wallets/Default";
  in.task_id = id;
  in.memo = "Rent \"May\"";
  in.bank_count = 2;
  in.value_bank = 300000000;
  in.total_deposited = 300000000;
  std::string receipt;
  if (receipt_build_json(in, id, &receipt) == RC_OK) {
    d->put_text("receipt", receipt, {1});
    json_out->push_back(receipt);
  } else {
    d->ok = false;
  }
}

}  // namespace

// Folder creation results are not checked here; a folder that could not be made shows up as failed
// opens in put and so as a -1 result.
int write_file_seeds(const std::string& out) {
  // The scratch root sits inside the output folder and is deleted before returning, so only the
  // target folders remain.
  const std::string root = out + "/.scratch-root";
  std::error_code ec;
  std::filesystem::create_directories(root, ec);
  set_data_root(root);
  int written = 0;
  bool ok = true;
  // Each SeedDir is returned by value with `written` still pointing at the local counter, so every
  // copy adds to one total.
  auto dir = [&](const char* target) {
    SeedDir d{out + "/" + target, &written};
    mkdir(d.dir.c_str(), 0755);
    return d;
  };
  SeedDir http = dir("http_request"), json = dir("json_scan"), coin = dir("coin_file"), config = dir("config_file"),
          locker = dir("locker_answer"), drd = dir("drd_answer"), stored = dir("stored_file"),
          legacy = dir("legacy_file");
  legacy_files(&legacy, root);
  http_requests(&http);
  coin_files(&coin);
  config_files(&config);
  locker_answers(&locker);
  directory_answers(&drd);
  // This hand-written body gives the JSON target a seed even when stored_files adds nothing.
  std::vector<std::string> texts = {"{\"wallet\":\"Default\",\"an\":[\"00ff\"],\"amount\":12.5,\"ok\":true}"};
  stored_files(&stored, &texts);
  json_texts(&json, texts);
  // Every folder's flag is read, so one failure anywhere turns the result into -1.
  for (const SeedDir* d : {&http, &json, &coin, &config, &locker, &drd, &stored, &legacy}) ok = ok && d->ok;
  std::filesystem::remove_all(root, ec);
  // Resets the data root so code run after the seed writer stops using the deleted scratch folder.
  set_data_root("");
  return ok ? written : -1;
}
