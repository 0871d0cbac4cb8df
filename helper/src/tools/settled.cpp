// Tools.settled: the end of every acting tool.
#include "tools/tools.hpp"

namespace helper {

boost::asio::awaitable<Tried<Answer>> Tools::settled(Platform&, const tillerd::Json&, std::optional<std::string>,
                                                     std::string text) {
  co_return Answer{text + " The screen did not change."};
}

}  // namespace helper
