/*
 * Loops over File::read in chunks of up to 8192 bytes, either to collect a whole stream or to cut
 * it into lines. LineReader keeps bytes past the returned line in buffer_, so the file may already
 * be read further than the lines handed out.
 */
#include "platform/file.hpp"

namespace vantrel::platform {

bool read_to_end(File& file, std::string& out, std::error_code& ec) {
    char buffer[8192];
    for (;;) {
        std::size_t n = file.read(buffer, sizeof buffer, ec);
        if (ec) return false;
        if (n == 0) return true;
        out.append(buffer, n);
    }
}

bool LineReader::next(std::string& line, std::error_code& ec) {
    ec.clear();
    for (;;) {
        std::size_t nl = buffer_.find('\n');
        if (nl != std::string::npos) {
            line.assign(buffer_, 0, nl);
            buffer_.erase(0, nl + 1);
            return true;
        }
        if (eof_) {
            if (buffer_.empty()) return false;
            // The buffer is emptied after the move, so the following call returns false instead of
            // repeating the last line.
            line = std::move(buffer_);
            buffer_.clear();
            return true;
        }
        char chunk[8192];
        std::size_t n = file_->read(chunk, sizeof chunk, ec);
        if (ec) return false;
        if (n == 0) eof_ = true;
        buffer_.append(chunk, n);
    }
}

}  // namespace vantrel::platform
