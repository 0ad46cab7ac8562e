// Writes the seed corpora of the fuzz targets into a folder: requests as the client builds
// them for the commands the tests send (types 0, 1, 2 and 8, every kind of server, over both
// transports, honest and keyed with a wrong number), and the simulator's answers to each, tagged
// with the packet description the response target reads them against; mail documents; the
// simulator's answers to the conversion commands; and (file_seeds.h) the requests, answers and
// files the other targets read. Deterministic but for the task identifiers.
//   fuzz_corpus OUT_DIR   -> OUT_DIR/<target without _fuzz>/* for every target
#include <sys/stat.h>

#include <cstdio>
#include <string>
#include <vector>

#include "command_registry.h"
#include "exchange.h"
#include "file_seeds.h"
#include "fuzz_fixtures.h"
#include "legacy_store.h"
#include "mail/cbdf.h"
#include "runtime/log.h"

namespace {

bool write_file(const std::string& path, const std::vector<uint8_t>& bytes) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return false;
  bool ok = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
  return std::fclose(f) == 0 && ok;
}

// Mail documents as the encoder writes them, each after the sender serial the fuzz target reads
// first: plain, with attachments and recipients, with an empty subject.
int write_cbdf_seeds(const std::string& dir) {
  int written = 0;
  for (int variant = 0; variant < 3; ++variant) {
    CbdfMessage m;
    m.has_guid = true;
    m.guid.fill(static_cast<uint8_t>(0x40 + variant));
    m.subject = variant == 2 ? "" : "Seed subject";
    m.body = "Seed body " + std::to_string(variant);
    m.sender = {4242, 1};
    m.time = 1700000000;
    if (variant == 1) {
      m.attachment_names = {"a.txt", "photo.jpg"};
      m.page_counts = {0, 3};
      m.compression = {{CBDF_ZLIB, 1000, 400}, {CBDF_STORED, 3145728, 3145728}};
      m.to = {{77, 2}};
      m.cc = {{78, 3}};
    }
    std::vector<uint8_t> doc;
    if (cbdf_encode(m, &doc) != RC_OK) return -1;
    std::vector<uint8_t> tagged = {0x92, 0x10, 0, 0};  // 4242, little-endian
    tagged.insert(tagged.end(), doc.begin(), doc.end());
    if (!write_file(dir + "/cbdf_" + std::to_string(variant), tagged)) return -1;
    ++written;
  }
  return written;
}

// The bodies of the simulator's answers to a conversion as the client sends it (one legacy coin
// credited, the credit asked, serial numbers asked, two notes picked up, a switch of one coin into
// two notes), each after the reader
// selector and the request's count or block counts that convert_answer_fuzz reads first.
int write_convert_seeds(const std::string& dir) {
  CoinTable table;
  fuzzfix::fill_table(&table);
  LegacyStore legacy;
  const LegacyCoinId coin{1, 100};
  std::vector<std::vector<Secret>> numbers(1);
  for (int s = 0; s < kSimServers; ++s) numbers[0].push_back(fuzzfix::number(s, coin.serial));
  if (legacy.make_genuine({coin}, numbers, {}) != RC_OK) return -1;
  SimCounters counters(kSimServers);
  CommandRegistry registry;
  register_all_commands(&registry);
  Exchange exchange(&table, &counters, &registry, nullptr, nullptr, nullptr, &legacy);
  const uint8_t server = 3;
  const std::vector<uint8_t> txn(16, 0x5C);
  auto answer = [&](uint8_t command, const std::vector<uint8_t>& payload, std::vector<uint8_t>* body) {
    PacketSpec spec;
    fuzzfix::make_spec(1, server, 10, command, &spec);
    spec.shard_id = command == 176 || command == 175 ? 1 : 3;
    packet_spec_set_payload(&spec, payload.data(), payload.size());
    Secret request;
    const bool built = packet_build(&spec, &request) == RC_OK;
    packet_spec_free(&spec);
    if (!built) return false;
    ExchangeOutcome out = exchange.handle(server, SimTransport::kTcp, request.data(), request.size());
    if (out.response.size() <= 32) return false;
    body->assign(out.response.begin() + 32, out.response.end());
    return true;
  };
  std::vector<uint8_t> credit = txn, query = txn, serials = txn, pickup = txn;
  credit.insert(credit.end(), {0, 1});
  credit.insert(credit.end(), 16, 0);
  credit.push_back(1);
  credit.insert(credit.end(), {0, 0, 0, 0, 100});
  credit.insert(credit.end(), numbers[0][server].data(), numbers[0][server].data() + 16);
  query.insert(query.end(), {0, 0});
  query.insert(query.end(), 16, 0);
  query.push_back(1);
  const uint8_t blocks[7] = {255, 0, 0, 0, 0, 0, 0};
  serials.insert(serials.end(), blocks, blocks + 7);
  serials.insert(serials.end(), 32, 0);
  for (uint8_t k = 0; k < 2; ++k) {
    pickup.insert(pickup.end(), {0, 0, 0x07, 0xA1, uint8_t(0x20 + k)});
    pickup.insert(pickup.end(), 16, uint8_t(0x31 + k));
  }
  // 175: one source (the coin above), this server's session value, two notes of 1.
  std::vector<uint8_t> sw = {0x12, 0x34, 0x56, 0x78, 1, 0, 0, 1, sim_legacy_group(coin), 0, 0, 0, 100};
  sw.insert(sw.end(), numbers[0][server].data(), numbers[0][server].data() + 16);
  sw.insert(sw.end(), 16, 0x66);
  sw.insert(sw.end(), {0, 2, 0, 0, 0x07, 0xB1, 0x01, 0, 0, 0x07, 0xB1, 0x02});
  struct Seed {
    const char* name;
    uint8_t command;
    const std::vector<uint8_t>& payload;
    std::vector<uint8_t> head;  // selector, then the count or the block counts
  };
  const Seed seeds[] = {{"credit", 176, credit, {0, 0, 1}},
                        {"query", 176, query, {0, 0, 0}},
                        {"serials", 178, serials, {1, 255, 0, 0, 0, 0, 0, 0}},
                        {"pickup", 177, pickup, {2, 0, 2}},
                        {"switch", 175, sw, {0xFD, 0, 1, 0, 2}}};
  int written = 0;
  for (const Seed& s : seeds) {
    std::vector<uint8_t> body;
    if (!answer(s.command, s.payload, &body)) return -1;
    std::vector<uint8_t> tagged = s.head;
    tagged.insert(tagged.end(), body.begin(), body.end());
    if (!write_file(dir + "/convert_" + s.name, tagged)) return -1;
    ++written;
  }
  // Journals as their layout tables lay them out, behind their selectors: a credit journal with
  // one target, and a switch journal of one note with one embedded source.
  std::vector<uint8_t> cj = {0xFE, 'C', 'J', '3', '!'};
  cj.insert(cj.end(), 400, 0x11);
  cj.insert(cj.end(), {1, 0, 0, 0, 2, 0, 0, 0x30, 0x39});
  cj.insert(cj.end(), 400, 0x22);
  std::vector<uint8_t> sj = {0xFF, 1, 0, 0, 0};
  sj.insert(sj.end(), 400, 0x33);
  sj.insert(sj.end(), {0x39, 0x30, 0, 0, 3});
  sj.insert(sj.end(), 25, 1);
  sj.insert(sj.end(), 400, 0x44);
  sj.insert(sj.end(), {'J', 'V', '2', '!', 2, 1, 0, 0, 0, 0, 0x64, 0, 0, 0});
  sj.insert(sj.end(), 400, 0x55);
  if (!write_file(dir + "/convert_credit_journal", cj) || !write_file(dir + "/convert_switch_journal", sj)) return -1;
  return written + 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: fuzz_corpus OUT_DIR\n");
    return 2;
  }
  log_set_min_level(LOG_ERROR + 1);
  std::string out = argv[1];
  std::string req_dir = out + "/sim_request", resp_dir = out + "/response_parse";
  mkdir(out.c_str(), 0755);
  mkdir(req_dir.c_str(), 0755);
  mkdir(resp_dir.c_str(), 0755);

  CoinTable table;
  fuzzfix::fill_table(&table);
  SimCounters counters(kSimServers);
  CommandRegistry registry;
  register_all_commands(&registry);
  Exchange exchange(&table, &counters, &registry);

  struct Command {
    uint8_t group, command;
    std::vector<uint8_t> payload;
  };
  // The locker commands (group 8) get the server's fixture locker number as payload, and a seed
  // after it for the download; the peek comes first, while the locker still holds its coin.
  const Command commands[] = {{0, 0, {}}, {0, 1, {}}, {0, 3, {}}, {0, 2, {}}, {1, 10, {1, 2, 3, 4, 5, 6, 7, 8}},
                              {8, 83, {}}, {8, 8, {}}};
  const uint8_t servers[] = {0, 7, 24};
  int written = 0;
  for (int which : {1, 6, 2, 3}) {  // type 2 before type 1, so its download finds the coin
    for (uint8_t server : servers) {
      for (const Command& c : commands) {
        for (int variant = 0; variant < 3; ++variant) {
          // variant 0: TCP; 1: UDP (split id bit 0); 2: keyed with another server's numbers.
          PacketSpec spec;
          fuzzfix::make_spec(which, server, c.group, c.command, &spec);
          if (variant == 1) spec.split_id = 1;
          if (variant == 2 && which == 1) continue;
          if (variant == 2) {
            uint8_t other = uint8_t((server + 1) % kSimServers);
            spec.key.key_a_secret = fuzzfix::number(other, fuzzfix::kKeyASerial);
            if (which == 3) spec.key.key_b_secret = fuzzfix::number(other, fuzzfix::kKeyBSerial);
          }
          if (variant == 2 && which == 6) {
            LockerNumber other = fuzzfix::locker_number((server + 1) % kSimServers);
            spec.key.key_a_secret = Secret(other.data(), other.size());
          }
          std::vector<uint8_t> payload = c.payload;
          if (c.group == 8) {
            LockerNumber l = fuzzfix::locker_number(server);
            payload.assign(l.begin(), l.end());
            if (c.command == 8) payload.insert(payload.end(), 16, uint8_t(0x5A));
          }
          if (!payload.empty()) packet_spec_set_payload(&spec, payload.data(), payload.size());
          Secret request;
          if (packet_build(&spec, &request) != RC_OK) {
            std::fprintf(stderr, "cannot build seed %d/%u/%u\n", which, server, c.command);
            return 1;
          }
          std::vector<uint8_t> req(request.data(), request.data() + request.size());
          std::string name = std::to_string(which) + "_" + std::to_string(server) + "_" + std::to_string(c.group) +
                             "_" + std::to_string(c.command) + "_" + std::to_string(variant);
          ExchangeOutcome answer = exchange.handle(server, variant == 1 ? SimTransport::kUdp : SimTransport::kTcp,
                                                   req.data(), req.size());
          std::vector<uint8_t> tagged = {uint8_t(which), server};
          tagged.insert(tagged.end(), answer.response.begin(), answer.response.end());
          if (!write_file(req_dir + "/" + name, req) || !write_file(resp_dir + "/" + name, tagged)) {
            std::fprintf(stderr, "cannot write into %s\n", out.c_str());
            return 1;
          }
          ++written;
          packet_spec_free(&spec);
        }
      }
    }
  }
  const std::string cbdf_dir = out + "/cbdf_parse";
  mkdir(cbdf_dir.c_str(), 0755);
  const int cbdf_seeds = write_cbdf_seeds(cbdf_dir);
  if (cbdf_seeds < 0) {
    std::fprintf(stderr, "cannot write into %s\n", cbdf_dir.c_str());
    return 1;
  }
  written += cbdf_seeds;
  const std::string convert_dir = out + "/convert_answer";
  mkdir(convert_dir.c_str(), 0755);
  const int convert_seeds = write_convert_seeds(convert_dir);
  if (convert_seeds < 0) {
    std::fprintf(stderr, "cannot write the conversion seeds into %s\n", convert_dir.c_str());
    return 1;
  }
  written += convert_seeds;
  const int file_seeds = write_file_seeds(out);
  if (file_seeds < 0) {
    std::fprintf(stderr, "cannot write the request, answer and file seeds into %s\n", out.c_str());
    return 1;
  }
  written += file_seeds;
  std::printf("%d seeds in %s\n", written, out.c_str());
  return 0;
}
