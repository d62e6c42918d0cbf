/*
 * Loads a recorded answer from the fixture folder and unwraps the body a client would have
 * received, throwing std::runtime_error when it cannot.
 */
#include "fixtures.h"

#include <fstream>
#include <sstream>
#include <stdexcept>

#include "json/parser.h"
#include "json/writer.h"

namespace mds::testing {

std::string fixture_body(const std::string& name) {
  const std::string path = std::string(MDS_FIXTURES_DIR) + "/" + name;
  std::ifstream in(path);
  if (!in) throw std::runtime_error("cannot read fixture " + path);
  std::stringstream text;
  text << in.rdbuf();
  auto doc = json::parse(text.str());
  if (!doc) throw std::runtime_error("fixture is not JSON: " + path);
  const json::Value* response = doc->find("response");
  // A document without "response" is itself the body, so its text is returned unchanged, while
  // bodyJson below is written anew and may differ in spacing.
  if (response == nullptr) return text.str();
  if (const json::Value* body = response->find("bodyJson")) return json::to_string(*body);
  if (const json::Value* body = response->find("bodyText")) return body->as_string();
  if (const json::Value* body = response->find("body")) return body->as_string();
  throw std::runtime_error("fixture has no body: " + path);
}

}  // namespace mds::testing
