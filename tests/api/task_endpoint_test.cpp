/*
 * Exercises system_tasks_handler against task files in the Tasks folder of a temporary data root.
 * The tests cover tasks made through the task registry, hand-written files, error replies,
 * identifiers that are not plain task names, damaged files and a FIFO. SetUp points the data root
 * at the temp folder and creates Tasks; TearDown resets the data root. poll builds a GET request
 * with the given parameters and returns the handler's reply.
 */
#include "api/task_endpoint.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "runtime/data_root.h"
#include "runtime/task_registry.h"
#include "support/strict_json.h"
#include "support/test_support.h"

using testsupport::TempDir;
using testsupport::write_file;

namespace {

class TasksEndpoint : public ::testing::Test {
 protected:
  void SetUp() override {
    set_data_root(root_.path());
    // The mkdir result is not checked. Each test then writes or creates its task files under this
    // folder.
    mkdir(root_.sub("Tasks").c_str(), 0755);
  }
  void TearDown() override { set_data_root(""); }

  HttpResponse poll(std::vector<HttpParam> params) {
    HttpRequest req;
    req.method = "GET";
    req.path = "/api/system/tasks";
    req.params = std::move(params);
    HttpResponse resp;
    system_tasks_handler(req, resp, nullptr);
    return resp;
  }
  // The exact error body the handler is expected to write for a given code and message.
  static std::string error(int code, const std::string& message) {
    return "{\"error\":true,\"message\":\"" + message + "\",\"code\":" + std::to_string(code) + "}";
  }
  TempDir root_;
};

}  // namespace

TEST_F(TasksEndpoint, ReadsBackStatusProgressMessageAndMergedData) {
  std::string id;
  // task_create fills `id` with a new task identifier and uses "Depositing" as the starting
  // message.
  ASSERT_EQ(task_create(&id, "Depositing"), RC_OK);
  ASSERT_EQ(task_set_text(id, "wallet_path", "C:\\Coins\\W"), RC_OK);
  ASSERT_EQ(task_set_counts(id, 3, 1, 0, 0, 0, 0), RC_OK);
  // The message contains a quote and a newline, and the reply must show both escaped.
  ASSERT_EQ(task_progress(id, 40, "Half \"way\"\n"), RC_OK);

  HttpResponse resp = poll({{"id", id}});
  EXPECT_EQ(resp.status, 200);
  // The reply's data joins the wallet_path text and the counts object. kovra_total 25 appears in
  // both replies in this test.
  EXPECT_EQ(resp.body, "{\"status\":\"success\",\"payload\":{\"id\":\"" + id +
                           "\",\"status\":\"running\",\"progress\":40,\"message\":\"Half \\\"way\\\"\\n\","
                           "\"data\":{ \"wallet_path\": \"C:\\\\Coins\\\\W\", \"counts\": { \"bank\": 3, \"fracked\": "
                           "1, \"counterfeit\": 0, \"limbo\": 0, \"duplicate\": 0, \"error\": 0 } },"
                           "\"kovra_total\":25}}");

  // Completing merges the new counts into the data: counts is replaced while wallet_path stays.
  ASSERT_EQ(task_complete(id, "Done", "{\"counts\": {\"bank\": 4}}"), RC_OK);
  ASSERT_EQ(task_progress(id, 10, "back to work?"), RC_OK);  // refused: finished tasks stay finished
  // An empty id is treated as absent, so task_id is used. The reply still shows 100 and "Done", so
  // the later progress call changed nothing.
  resp = poll({{"id", ""}, {"task_id", id}});
  EXPECT_EQ(resp.status, 200);
  EXPECT_NE(resp.body.find("\"status\":\"success\",\"progress\":100,\"message\":\"Done\",\"data\":{ \"wallet_path\": "
                           "\"C:\\\\Coins\\\\W\", \"counts\": {\"bank\": 4} }"),
            std::string::npos)
      << resp.body;
}

TEST_F(TasksEndpoint, OptionalCountersAndAbsentDataAreReported) {
  // Optional counters present in the file are copied into the reply after data, which is null
  // because the file has none.
  ASSERT_TRUE(write_file(root_.sub("Tasks/echo1.json"),
                         "{\n  \"status\": \"running\",\n  \"progress\": 5,\n  \"kovra_responded\": 7,\n"
                         "  \"elapsed_ms\": 1200,\n  \"timeout_ms\": 3000\n}\n"));
  HttpResponse resp = poll({{"task_id", "echo1"}});
  EXPECT_EQ(resp.status, 200);
  EXPECT_EQ(resp.body,
            "{\"status\":\"success\",\"payload\":{\"id\":\"echo1\",\"status\":\"running\",\"progress\":5,"
            "\"message\":\"\",\"data\":null,\"kovra_responded\":7,\"elapsed_ms\":1200,\"timeout_ms\":3000,"
            "\"kovra_total\":25}}");

  // An empty object reads as status "unknown", progress 0, an empty message and null data.
  ASSERT_TRUE(write_file(root_.sub("Tasks/bare.json"), "{}"));
  resp = poll({{"id", "bare"}});
  EXPECT_NE(resp.body.find("\"status\":\"unknown\",\"progress\":0,\"message\":\"\",\"data\":null"), std::string::npos)
      << resp.body;
}

TEST_F(TasksEndpoint, ErrorReplies) {
  // A file that exists but is empty gives 500, not 404.
  ASSERT_TRUE(write_file(root_.sub("Tasks/empty.json"), ""));
  struct Case {
    std::vector<HttpParam> params;
    int status;
    const char* message;
  } cases[] = {
      {{}, 400, "Missing required parameter: id or task_id"},
      {{{"id", ""}, {"task_id", ""}}, 400, "Missing required parameter: id or task_id"},
      {{{"id", "Dec-01-26_01-00-00-am-0000"}}, 404, "Task not found"},
      {{{"task_id", "empty"}}, 500, "Task file is empty"},
  };
  for (const auto& c : cases) {
    HttpResponse resp = poll(c.params);
    EXPECT_EQ(resp.status, c.status) << c.message;
    EXPECT_EQ(resp.body, error(c.status, c.message));
  }
}

TEST_F(TasksEndpoint, IdentifiersThatAreNotTaskNamesReadNothing) {
  // Files a traversal would reach if the identifier became a path unchecked.
  ASSERT_TRUE(write_file(root_.sub("x.json"), "{\"status\": \"secret\"}"));
  mkdir(root_.sub("Tasks/a").c_str(), 0755);
  ASSERT_TRUE(write_file(root_.sub("Tasks/a/b.json"), "{\"status\": \"secret\"}"));
  ASSERT_TRUE(write_file(root_.sub("Tasks/a\\b.json"), "{\"status\": \"secret\"}"));
  for (const char* id : {"../x", "a/b", "a\\b", "..", "/etc/passwd", "a.b"}) {
    for (const char* name : {"id", "task_id"}) {
      HttpResponse resp = poll({{name, id}});
      EXPECT_EQ(resp.status, 400) << id;
      EXPECT_EQ(resp.body.find("secret"), std::string::npos) << id;
    }
  }
}

TEST_F(TasksEndpoint, ADamagedTaskFileReadsAsAFailedTaskInAValidJsonReply) {
  const std::string failed = std::string("\"status\":\"failed\",\"progress\":");
  // The cases are: a file cut off inside a string, bytes that are not valid UTF-8, a member with
  // no value, a missing closing brace, and a message made of bytes that are not valid UTF-8.
  const char* damaged[] = {
      "{\n  \"status\": \"running\",\n  \"task_id\": \"cut\",\n  \"progress\": 40,\n  \"message\": \"Grad",
      "{\n  \"status\": \"success\",\n  \"progress\": 100,\n  \"message\": \"ok\",\n  \"data\": { \"memo\": \"caf\xE9\" }\n}\n",
      "{\n  \"status\": \"success\",\n  \"progress\": 100,\n  \"message\": \"ok\",\n  \"data\": { \"a\": }\n}\n",
      "{\n  \"status\": \"success\",\n  \"progress\": 100,\n  \"message\": \"ok\",\n  \"data\": { \"a\": 1 }\n",
      "{\n  \"status\": \"running\",\n  \"message\": \"\xC0\xAF\"\n}\n",
  };
  int n = 0;
  for (const char* text : damaged) {
    const std::string id = "damaged" + std::to_string(n++);
    ASSERT_TRUE(write_file(root_.sub("Tasks/" + id + ".json"), text));
    HttpResponse resp = poll({{"id", id}});
    // A damaged file still answers 200 with valid JSON. The task reads as failed, with
    // kDamagedTaskMessage and null data.
    EXPECT_EQ(resp.status, 200) << text;
    EXPECT_TRUE(strict_json::valid(resp.body)) << resp.body;
    EXPECT_NE(resp.body.find(failed), std::string::npos) << resp.body;
    EXPECT_NE(resp.body.find(std::string("\"message\":\"") + kDamagedTaskMessage + "\",\"data\":null"), std::string::npos)
        << resp.body;
  }
}

TEST_F(TasksEndpoint, AFifoInPlaceOfATaskFileIsRefusedWithoutWaiting) {
  // A FIFO with no writer would block a plain read. The handler answers 500 "Task file read
  // failed" and returns instead of waiting.
  ASSERT_EQ(mkfifo(root_.sub("Tasks/piped.json").c_str(), 0600), 0);
  HttpResponse resp = poll({{"id", "piped"}});
  EXPECT_EQ(resp.status, 500);
  EXPECT_EQ(resp.body, error(500, "Task file read failed"));
}
