// Entry point: runs start-up in its fixed order, serves the loopback HTTP API on the main thread
// until /api/system/shutdown, then stops everything in the fixed shutdown order. Start-up is the
// table of named steps over one `Boot` state (kStartSteps); a subsystem joins by adding its call
// to the step it belongs to, or a step of its own, so the order stays readable here and nowhere
// else.
#include <cstdio>

#include "api/route_table.h"
#include "coins/receipts.h"
#include "coins/wallet.h"
#include "coins/wallet_lock.h"
#include "coins/wallet_registry.h"
#include "directory/drd_local_store.h"
#include "directory/drd_sync.h"
#include "http/event_stream.h"
#include "http/http_server.h"
#include "http/reply.h"
#include "mail/attachment_download.h"
#include "mail/attachment_export.h"
#include "mail/beacon.h"
#include "mail/beacon_process.h"
#include "mail/identity.h"
#include "mail/message_upload.h"
#include "mail/payment_claim.h"
#include "mail/locker_pool.h"
#include "mail/pelko_tell_claims.h"
#include "mail/tell_phase.h"
#include "mail/download_retry.h"
#include "mail/receive.h"
#include "mail/tell_retry.h"
#include "mail/object_transfer_manager.h"
#include "mail/pelko_transfer_store.h"
#include "mail/pelko_db.h"
#include "mail/pelko_servers.h"
#include "net/call_log.h"
#include "net/kovra_protocol.h"
#include "net/server_directory.h"
#include "net/transport.h"
#include "operations/convert_recovery.h"
#include "operations/deposit.h"
#include "operations/deposit_recovery.h"
#include "operations/echo_worker.h"
#include "operations/health_boot.h"
#include "operations/health_manager.h"
#include "operations/journal_settlement.h"
#include "operations/legacy_convert.h"
#include "operations/task_runner.h"
#include "operations/transfer_journal.h"
#include "runtime/config.h"
#include "runtime/crash_report.h"
#include "runtime/data_root.h"
#include "runtime/log.h"
#include "runtime/log_rotate.h"
#include "runtime/send_log.h"
#include "runtime/startup.h"
#include "runtime/startup_config.h"
#include "runtime/task_registry.h"
#include "runtime/telemetry.h"
#include "runtime/timing_policy.h"
#include "runtime/update_cleanup.h"
#include "services/join.h"
#include "services/make_change.h"
#include "vault/password_session.h"

namespace {

// The one HTTP server; the shutdown route keeps a pointer to it as its context.
HttpServer g_server;

// A fatal start-up error once the transport is up: it is released before the instance lock.
int fatal_after_transport(ResultCode rc) {
  transport_cleanup();
  return startup_fatal(rc);
}

// Fills the route table at each bind attempt.
void register_routes(HttpServer& server) { api_routes_register(server); }

// Step 31's directory part: the local replica, then its sync worker. Neither failure stops
// start-up; a closed store leaves the local endpoints answering 503.
void start_directory_sync() {
  ResultCode rc = drd_store_open(data_root());
  if (rc != RC_OK) {
    log_error(CAT_GEN, "DRD local store init failed: %s \xE2\x80\x94 local DRD search disabled", short_name(rc));
    return;
  }
  const ConfigSettings cfg = config_snapshot();
  DrdSyncConfig sync;
  sync.enabled = cfg.role.drd_sync_enabled;
  sync.interval_minutes = cfg.drd_sync_interval_minutes;
  sync.shards = cfg.drd_sync_shards;
  sync.page_size = cfg.drd_sync_page_size;
  rc = drd_sync_start(data_root(), sync, drd_sync_network_source());
  if (rc != RC_OK) log_error(CAT_GEN, "DRD sync worker start failed: %s", short_name(rc));
}

}  // namespace

// Encryption-at-rest providers and boot scan; the session becomes the coin files' session.
static void install_coin_session() {
  set_detect_provider([](const EncryptionKey& key, const Coin& coin, DetectSummary* s, DetectDetail* d,
                         uint8_t* status) { return detect_execute_ex(key, &coin, 1, s, d, status); });
  set_detect_hash_provider([](const Coin& coin, DetectSummary* s, DetectDetail* d, uint8_t* status) {
    return detect_hash(&coin, 1, s, d, status);
  });
  password_session_install();
  encrypted_file_census_at_boot();
}

namespace {

// What start-up found to recover in the background.
struct BootWork {
  int interrupted_deposits = 0;
  int legacy_files = 0;
  std::vector<std::string> convert_wallets;  // the wallets whose conversion journals are read
  int interrupted_conversions = 0;
};

// Step 25: upgrade mode converts the legacy files and exits; the coin files it writes need the
// password session and its census first. The process's exit code.
int run_upgrade_mode(const StartupState& st) {
  install_coin_session();
  if (wallet_is_encrypted()) {
    fprintf(stderr,
            "ERROR: The wallets hold encrypted coin files; start %s normally, load the password and use the "
            "upgrade endpoints instead.\n",
            PRODUCT_NAME);
    log_error(CAT_GEN, "Upgrade mode refused: encrypted coin files and no password can be loaded here");
    transport_cleanup();
    log_close();
    return 1;
  }
  const int code = upgrade_tool(st.opts.upgrade_mode, st.exe_dir);
  transport_cleanup();
  log_close();
  return code;
}

// Step 28, first part: a transfer, make change or consolidation's join a kill (or a full disk)
// interrupted is settled before any request can spend from its wallet and before the deposit scan
// reads Suspect, where its staged coins wait; then the interrupted deposits are counted (their
// recovery runs in the background).
int settle_and_scan_deposits() {
  for (const WalletEntry& w : wallet_registry().entries()) {
    settle_transfer_journals(w.path);
    SettlementSummary settled;
    if (make_change_pending(w.path)) settle_make_change_journals(w.path, &settled);
    if (join_pending(w.path)) settle_join_journals(w.path, &settled);
  }
  printf("Checking for unprocessed coins...\n");
  log_info(CAT_GEN, "Scanning for unprocessed coins");
  std::vector<std::string> registered;
  for (const WalletEntry& w : wallet_registry().entries()) registered.push_back(w.path);
  const int interrupted_deposits = deposit_recovery_scan(wallets_dir(), registered);
  if (interrupted_deposits > 0) {
    printf("Found %d interrupted deposit tasks (will process in background).\n", interrupted_deposits);
    log_info(CAT_GEN, "Found %d interrupted deposit tasks (will process in background)", interrupted_deposits);
  } else {
    printf("No unprocessed coins in Suspect.\n");
    log_info(CAT_GEN, "No unprocessed coins in Suspect");
  }
  return interrupted_deposits;
}

// Step 28, second part: legacy files waiting for their upgrade. Staged batches that never got a
// journal go back first (nothing was sent).
int scan_legacy_files() {
  int legacy_files = 0;
  for (const WalletEntry& w : wallet_registry().entries()) {
    legacy_return_unjournaled(w.path);
    std::string f1, f2;
    wallet_folder_path(w.path, WF_IMPORT_ZBV1, &f1);
    wallet_folder_path(w.path, WF_IMPORT_ZBV2, &f2);
    const int n1 = legacy_file_count(f1), n2 = legacy_file_count(f2);
    if (n1 > 0) log_info(CAT_GEN, "Upgrade scan: %d ZBv1 files in %s", n1, w.path.c_str());
    if (n2 > 0) log_info(CAT_GEN, "Upgrade scan: %d ZBv2 files in %s", n2, w.path.c_str());
    legacy_files += n1 + n2;
  }
  if (legacy_files > 0) {
    printf("Found %d legacy coin file(s) (will upgrade in background).\n", legacy_files);
    log_info(CAT_GEN, "Found %d legacy coin file(s) (will upgrade in background)", legacy_files);
  } else {
    printf("No legacy coins found.\n");
    log_info(CAT_GEN, "No legacy coins found");
  }
  return legacy_files;
}

// Step 29: the HTTP server with the port fallback; core.port. False when no port could be bound.
bool start_http(StartupState& st) {
  if (http_server_start_with_fallback(g_server, st.opts.port, st.opts.port_explicit, register_routes, &st.bound_port) !=
      RC_OK) {
    fprintf(stderr, "ERROR: Failed to start HTTP server on port %d\n", st.opts.port);
    log_error(CAT_HTTP, "Failed to start HTTP server on port %d", st.opts.port);
    return false;
  }
  st.opts.port = st.bound_port;
  reply_set_service_port(st.bound_port);
  startup_write_port_file(st.bound_port);
  startup_print_serving();
  return true;
}

// Step 30: the event stream on port + 100; start-up goes on without it.
void start_event_stream(int bound_port) {
  if (bound_port > 65435) {
    log_warn(CAT_HTTP, "SSE event stream disabled: HTTP port %d is too high to add 100 safely", bound_port);
    return;
  }
  const unsigned sse_port = bound_port + 100u;
  if (event_stream_start(static_cast<uint16_t>(sse_port)) == RC_OK)
    log_info(CAT_HTTP, "SSE event stream running on http://%s:%u/events", "127.0.0.1", sse_port);
  else
    log_warn(CAT_HTTP, "SSE event stream failed to start on port %u \xE2\x80\x94 continuing without push notifications",
             sse_port);
}

// Step 28, third part: legacy conversions a kill interrupted (their journals), finished by the
// recovery worker.
void scan_interrupted_conversions(BootWork* work) {
  work->convert_wallets = convert_recovery_wallets();
  work->interrupted_conversions = convert_journal_count_all(work->convert_wallets);
  if (work->interrupted_conversions > 0) {
    printf("Found %d interrupted legacy conversion(s) (will process in background).\n", work->interrupted_conversions);
    log_info(CAT_GEN, "Found %d interrupted legacy conversion(s)", work->interrupted_conversions);
  }
}

// Step 32: the recovery worker finishes the interrupted deposits and conversions, then upgrades
// the legacy files (inline when no thread can be had). The server role leaves them for explicit
// maintenance. True when it runs.
bool start_recovery_worker(const BootWork& boot) {
  const int legacy_files = boot.legacy_files, interrupted_conversions = boot.interrupted_conversions;
  const std::vector<std::string> convert_wallets = boot.convert_wallets;
  const bool recovery_work = boot.interrupted_deposits > 0 || legacy_files > 0 || interrupted_conversions > 0;
  const bool recovery_runs = !config_snapshot().role.server_role && recovery_work;
  if (recovery_runs) {
    TaskSpec spec;
    spec.name = "RECOVERY";
    spec.record = false;  // each entry reports through the interrupted deposit's own task
    spec.stack_bytes = kDepositStackBytes;
    auto work = [legacy_files, interrupted_conversions, convert_wallets](const std::atomic<bool>* stop) {
      deposit_recovery_run(stop);
      if (interrupted_conversions > 0) convert_boot_recovery(convert_wallets, stop);
      if (legacy_files > 0) legacy_startup_step(stop);
    };
    auto body = [work](TaskContext& ctx) {
      work(ctx.stop_flag());
      return RC_OK;
    };
    if (task_runner().start(spec, body, nullptr) != RC_OK) {
      log_error(CAT_GEN, "Recovery thread: _beginthreadex failed \xE2\x80\x94 running inline");
      work(nullptr);
    }
  } else if (recovery_work) {
    log_info(CAT_GEN, "Server role: recovery files left for explicit maintenance");
  }
  return recovery_runs;
}


// What start-up hands from one step to the next, and to shutdown.
struct Boot {
  int argc = 0;
  char** argv = nullptr;
  StartupState* st = nullptr;
  BootWork work;
  bool recovery_runs = false;    // the recovery worker took the interrupted deposits' tasks
  bool transfers_resume = false;  // the object transfers resume in this role
};

// A start-up step: kGoOn to carry on, otherwise the process's exit code.
constexpr int kGoOn = -1;
using BootStep = int (*)(Boot&);

// 1-2. Crash filter; command line.
int step_crash_filter_and_command_line(Boot& b) {
  crash_report_install();
  const int early_exit = startup_command_line(b.argc, b.argv);
  if (early_exit >= 0) return early_exit;
  b.st = &startup_state();
  http_set_api_token(b.st->opts.api_token);
  return kGoOn;
}

// 3-10. Banner, executable folder, data root, wallets folder, wallet names; configuration and
// role defaults; first folders; instance lock; Default and Mail wallet folders; guardians.csv,
// kovra_ips.csv and BackupPlaces.txt when missing.
int step_data_root(Boot&) {
  ResultCode rc = startup_paths();
  if (rc != RC_OK) return startup_fatal(rc);
  startup_reset_settings();
  rc = startup_create_folders();
  if (rc != RC_OK) return startup_fatal(rc);
  rc = startup_instance_lock();
  if (rc != RC_OK) return startup_fatal(rc);
  rc = wallet_startup_create_defaults(wallets_dir());
  if (rc != RC_OK) return startup_fatal(rc);
  startup_write_guardians();
  rc = startup_write_server_list_and_backup_places(write_default_server_file);
  if (rc != RC_OK) return startup_fatal(rc);
  return kGoOn;
}

// 11-16. rest_core.conf (default file when missing, load, role defaults, role log line; each
// published timing policy hands its default attempt time-out to the transport); the transport
// adapter for the role in force (the server list, with discovery in the desktop role, and the
// saved statistics); wallet registry; locker-funding state and identity settings; the socket
// library (nothing to start on POSIX); the server list.
int step_configuration_and_transport(Boot&) {
  timing_policy_set_publish_hook(
      [](const TimingPolicy& p) { transport_set_default_timeout(p.attempt_timeout_ms[ATTEMPT_KOVRA_DEFAULT]); });
  startup_load_configuration();
  if (transport_init(config_snapshot().role.server_role) != RC_OK) {
    fprintf(stderr, "ERROR: Failed to initialize transport adapter\n");
    return startup_fatal(RC_NETWORK);
  }
  const ResultCode rc = wallet_startup_registry(data_root(), wallets_dir());
  if (rc != RC_OK) return fatal_after_transport(rc);
  identity_apply_settings();
  if (loaded_server_count() != kovra::kServerCount) {
    fprintf(stderr, "ERROR: Failed to load cached KOVRA servers\n");
    fprintf(stderr, "ERROR: Failed to load KOVRA servers\n");
    return fatal_after_transport(RC_FILE);
  }
  printf("Loaded %d KOVRA servers from cached topology.\n", loaded_server_count());
  printf("\nInitialization complete.\n\n");
  return kGoOn;
}

// 17-23. The command-line port and debug flag stay in force; configuration summary; main log
// (rotation first); per-wallet funding locks; telemetry and send log (every server call reaches
// both through the executor's observer, after its run); debug level and start lines; update
// clean-up.
int step_logs(Boot& b) {
  startup_print_configuration();
  LogRotateResult rotated;
  rotate_main_log(data_root(), &rotated);
  startup_open_log();
  if (rotated.rotated) log_info(CAT_GEN, "Rotated the previous main.log to %s", rotated.moved_to.c_str());
  telemetry_open(data_root());
  send_log_open(data_root(), send_log_resolve_enabled(config_snapshot().send_log_enabled));
  call_log_install();
  startup_log_start();
  update_cleanup(b.st->exe_dir);
  crash_report_test_trigger();  // test-only: a crash on request, with the log open
  return kGoOn;
}

// 24-25. Boot echo (never stops start-up; it feeds the mail health tracker); upgrade mode.
int step_echo_and_upgrade_mode(Boot& b) {
  pelko_health_install_hooks();
  boot_echo();
  if (b.st->opts.upgrade_mode != UPGRADE_NONE) return run_upgrade_mode(*b.st);
  return kGoOn;
}

// 26-28. Health manager; encryption-at-rest providers and boot scan (the session becomes the
// coin files' session, and the shutdown route logs out before it replies); unprocessed coins,
// legacy files, interrupted conversions; receipt writer.
int step_health_and_recovery_scan(Boot& b) {
  health_manager_start();
  printf("Boot health check deferred to background thread.\n");
  install_coin_session();
  g_server.on_shutdown = [] { logout(); };
  b.work.interrupted_deposits = settle_and_scan_deposits();
  b.work.legacy_files = scan_legacy_files();
  scan_interrupted_conversions(&b.work);
  receipt_install_writer();
  return kGoOn;
}

// 29-32. HTTP server with the port fallback (core.port); event stream on port + 100;
// background workers; recovery worker.
int step_serving_and_workers(Boot& b) {
  if (!start_http(*b.st)) {
    transport_cleanup();
    log_close();
    return 1;
  }
  start_event_stream(b.st->bound_port);
  health_boot_start(config_snapshot().role.health_check_interval_hours);
  echo_refresh_start(config_snapshot().role.echo_interval_seconds);
  start_directory_sync();
  b.recovery_runs = start_recovery_worker(b.work);
  return kGoOn;
}

// 33, first part: the mail database, servers and identity.
int step_mail(Boot& b) {
  printf("Initializing Pelko...\n");
  log_info(CAT_GEN, "Initializing Pelko subsystem");
  std::string db_path;
  const ResultCode db_rc = pelko_db_open(data_root(), &db_path);
  if (db_rc == RC_OK)
    log_info(CAT_GEN, "Pelko database opened: %s", db_path.c_str());
  else
    log_warn(CAT_GEN, "Pelko database failed to open: %s", short_name(db_rc));
  // An attachment export whose reply never went out (a stop mid-request) is of no further use.
  attachment_export_cleanup(data_root());
  pelko_servers_init();
  identity_reload();
  beacon_reset();
  printf("Pelko initialized.\n");
  log_info(CAT_GEN, "Pelko subsystem initialized");
  b.transfers_resume = !config_snapshot().role.server_role;
  return kGoOn;
}

// 33, second part: the object-transfer manager's own connection; the locker pool's sweep
// (reserved lockers to limbo, except those a resuming transfer or a queued tell will still use);
// sends and tells cut by the restart closed, receive claims released; task reconciliation (the
// deposits the recovery worker finishes and the object transfers that resume keep their tasks);
// resumed transfers.
int step_mail_reconcile(Boot& b) {
  if (transfer_store_open(data_root()) != RC_OK) log_warn(CAT_GEN, "Object transfer store could not be opened");
  locker_pool_init(wallets_dir() + "/" + config_snapshot().payment_wallet,
                   b.transfers_resume ? object_transfers_resumable_locker_keys() : std::vector<std::string>{});
  send_receipts_reconcile(identity_mail_wallet_path(wallets_dir()), {});
  // A tell cut by the restart: its rows are failed (so `tell` may run again) and its claims on
  // queued tells released.
  tell_receipts_reconcile(identity_mail_wallet_path(wallets_dir()));
  pending_tell_release_claims(nullptr);
  receive_release_claims_at_start();
  attachment_sweep_leftovers();
  std::vector<std::string> kept = b.recovery_runs ? recovery_task_ids() : std::vector<std::string>{};
  if (b.transfers_resume)
    for (const std::string& t : object_transfers_resumable_tasks()) kept.push_back(t);
  task_reconcile_at_startup(kept, RC_OK);
  if (b.transfers_resume) object_transfers_resume_all();
  return kGoOn;
}

// 33, third part: the beacon (the "new-mail" event goes out on the event stream, which mail
// cannot reach itself); the tell retry and download-retry workers (desktop role only).
int step_mail_workers(Boot&) {
  BeaconHandlers handlers;
  handlers.on_mail = [](const PelkoTell& tell) {
    PelkoReceiveResult r = receive_message(tell);
    BeaconMailOutcome out;
    out.ok = r.ok;
    out.gone_for_good = r.gone_for_good;
    out.error = r.error;
    return out;
  };
  handlers.publish_event = [](const std::string& name, const std::string& json) {
    event_stream_broadcast(name.c_str(), json.c_str());
  };
  handlers.on_payment = payment_claim_for_beacon;
  beacon_set_handlers(std::move(handlers));
  beacon_start();
  if (!config_snapshot().role.server_role) tell_retry_start();
  if (!config_snapshot().role.server_role) download_retry_start();
  return kGoOn;
}

// Start-up, in this order; a subsystem joins by adding its step where it belongs.
constexpr BootStep kStartSteps[] = {
    step_crash_filter_and_command_line,
    step_data_root,
    step_configuration_and_transport,
    step_logs,
    step_echo_and_upgrade_mode,
    step_health_and_recovery_scan,
    step_serving_and_workers,
    step_mail,
    step_mail_reconcile,
    step_mail_workers,
};

// Shutdown, in this order. First the operations' task workers: stop flags raised, their network
// calls cancelled, up to 2 s for them all; one still running then is left to the process exit.
// Everything the later steps close (mail database, transport, log) is then out of their hands.
void shut_down() {
  // 1. Object-transfer manager: its operations pause where they are (no server session is
  // aborted) and resume at the next start.
  object_transfers_stop();
  task_runner().stop_all(2000);
  transfer_store_close();
  // 2. Tell retry worker.
  tell_retry_stop(30000);
  // 3. Beacon (and its time stamps).
  beacon_stop(30000);
  // The download-retry worker, before the mail database closes.
  download_retry_stop(2000);
  // 4. Directory sync worker.
  drd_sync_stop();
  // 5. Mail database, directory store, mail health tracker.
  drd_store_close();
  pelko_db_close();
  pelko_health_release();
  // 6. Boot health worker, health manager.
  health_boot_stop(2000);
  health_manager_stop();
  // 7. Listening socket; event stream.
  http_server_close(g_server);
  event_stream_stop();
  // 8. Mail health refresh and download-retry workers.
  echo_refresh_stop(2000);
  // 9. Send log and telemetry.
  send_log_close();
  telemetry_close();
  // 10-11. Server statistics saved with the transport's clean-up; closing lines, "shutdown
  // complete", main log.
  transport_cleanup();
  startup_shutdown_finish();
}

}  // namespace

int main(int argc, char** argv) {
  Boot boot;
  boot.argc = argc;
  boot.argv = argv;
  for (BootStep step : kStartSteps) {
    const int code = step(boot);
    if (code != kGoOn) return code;
  }
  // 34. Serve until /api/system/shutdown.
  http_server_run(g_server);
  shut_down();
  return 0;
}
