// The fish walk: a reader of our own for the fish syntax that command lines use (no fish grammar with C
// sources is to be had). It lists what a walk of a fish syntax tree lists: each command's whole text,
// the commands of function bodies and blocks, and those of command substitutions outside commands
// (in the words of for, switch, case, function and return). A line it cannot read to its end gives
// nothing, so that it is judged as a whole rather than by a guess at its parts.

#include "domain/toolcall/extract_shell_cmds/walkers.hpp"

#include <array>
#include <initializer_list>

namespace corvo::toolcall::shell_walk {

namespace {

using Functions = std::set<std::string, std::less<>>;

// Bounds the recursion, so that deep nesting makes the line unreadable instead of exhausting the
// stack. A substitution takes two levels, one for its list and one for its statement.
constexpr int max_depth = 200;

// A recursive descent reader with one shared position, i_, which the methods move forward. Once
// failed_ is set the loops wind down and nothing clears it, so a reader serves a single line. It
// holds a view, so the script must outlive it.
class FishReader {
public:
    explicit FishReader(std::string_view src) : s_(src) {}

    std::vector<std::string> read() {
        std::vector<std::string> listed;
        statement_list({}, &listed);
        // The outermost list also stops at a ")", so an unmatched one leaves text over and counts
        // as a failure.
        if (failed_ || i_ != s_.size()) {
            failed_ = true;
            return {};
        }
        std::vector<std::string> out;
        // Filtering waits until the whole line is read, because a function may be defined after
        // its first call.
        for (auto& text : listed) list_command(out, functions_, std::move(text));
        return out;
    }

private:
    using Sink = std::vector<std::string>;

    // The position can pass the end when an escape skips two characters, hence the comparison with
    // >=.
    bool at_end() const { return i_ >= s_.size(); }
    // Gives a NUL past the end, so looking one character ahead needs no bounds test.
    char at(std::size_t k) const { return k < s_.size() ? s_[k] : '\0'; }
    void fail() { failed_ = true; }

public:
    bool failed() const { return failed_; }

private:

    // A line feed is left out because it ends a statement.
    static bool blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\f' || c == '\v'; }

    // Blanks, line continuations and a comment up to (not over) its line feed.
    void skip_blanks() {
        for (;;) {
            if (blank(at(i_))) {
                ++i_;
            } else if (at(i_) == '\\' && at(i_ + 1) == '\n') {
                i_ += 2;
            } else if (at(i_) == '#') {
                while (!at_end() && s_[i_] != '\n') ++i_;
            } else {
                return;
            }
        }
    }

    void skip_separators() {
        for (;;) {
            skip_blanks();
            if (at(i_) == ';' || at(i_) == '\n') {
                ++i_;
            } else {
                return;
            }
        }
    }

    // Ends a word or a command: white space, ";", line feed, "|", ")", a lone "&" or the end.
    bool word_end(std::size_t k) const {
        if (k >= s_.size()) return true;
        char c = s_[k];
        if (blank(c) || c == ';' || c == '\n' || c == '|' || c == ')') return true;
        // An "&" that belongs to a redirection does not end the word, as in "2>&1" or "&>log".
        if (c == '&') return !(at(k + 1) == '>' || (k > 0 && (s_[k - 1] == '>' || s_[k - 1] == '<')));
        return false;
    }

    // The bare keyword at the read position, or the empty view.
    std::string_view keyword() const {
        // The letters must be followed by a word end, so "end2" and "if-x" are ordinary words.
        std::size_t k = i_;
        while (k < s_.size() && ((s_[k] >= 'a' && s_[k] <= 'z') || s_[k] == '!')) ++k;
        if (k == i_ || !word_end(k)) return {};
        auto word = s_.substr(i_, k - i_);
        static constexpr std::array<std::string_view, 14> keywords{
            "function", "if", "else", "while", "for", "switch", "case", "begin", "end",
            "and",      "or", "not",  "!",     "return"};
        for (auto kw : keywords)
            if (word == kw) return word;
        if (word == "break" || word == "continue") return word;
        return {};
    }

    void take_keyword(std::string_view kw) {
        i_ += kw.size();
        skip_blanks();
    }

    // Statements up to the end, a ")" or one of `enders` at a statement's start.
    void statement_list(std::initializer_list<std::string_view> enders, Sink* sink) {
        // Returning here leaves depth_ raised, which does not matter because a failed reader is
        // not used further.
        if (++depth_ > max_depth) return fail();
        for (;;) {
            skip_separators();
            if (failed_ || at_end() || s_[i_] == ')') break;
            auto kw = keyword();
            bool ends = false;
            // The ender is not consumed; the caller finds it at the read position and decides what
            // follows.
            for (auto e : enders) ends = ends || kw == e;
            if (ends) break;
            // A block word that no enclosing list waits for means that the line is not well
            // formed.
            if (kw == "end" || kw == "else" || kw == "case") {
                fail();
                break;
            }
            statement(sink);
            if (failed_) break;
            skip_blanks();
            // A single "&" ends the statement by itself, so another may follow directly: "a & b"
            // gives two commands.
            if (at(i_) == '&' && at(i_ + 1) != '&') {
                ++i_;
                continue;
            }
            if (!(at_end() || at(i_) == ';' || at(i_) == '\n' || at(i_) == ')')) {
                fail();
                break;
            }
        }
        --depth_;
    }

    void expect_end() {
        skip_separators();
        if (keyword() != "end") return fail();
        take_keyword("end");
        // Words after the closing "end", such as a redirection, are read over but not listed.
        words(true, nullptr);
    }

    void statement(Sink* sink) {
        if (++depth_ > max_depth) return fail();
        auto kw = keyword();
        if (kw == "function") {
            take_keyword(kw);
            std::size_t name_start = i_;
            word(true, sink);
            auto name = s_.substr(name_start, i_ - name_start);
            if (name.empty()) return fail();
            // A name with quotes, escapes or variables is not recorded, since its raw text need
            // not be the real name; calls of it then stay in the list.
            if (name.find_first_of("'\"\\$()") == std::string_view::npos) functions_.emplace(name);
            words(true, sink);
            statement_list({"end"}, sink);
            expect_end();
        } else if (kw == "if" || kw == "while") {
            take_keyword(kw);
            // The condition is listed like the body: "if test -f x; make; end" gives "test -f x"
            // and "make".
            job(sink);
            statement_list({"else", "end"}, sink);
            // Goes round once for each "else if". A plain "else" reads up to "end", which stops
            // the loop. For "while" the loop does not run, so an "else" there fails in expect_end.
            while (!failed_ && kw == "if" && keyword() == "else") {
                take_keyword("else");
                if (keyword() == "if") {
                    take_keyword("if");
                    job(sink);
                    statement_list({"else", "end"}, sink);
                } else {
                    statement_list({"end"}, sink);
                }
            }
            if (!failed_) expect_end();
        } else if (kw == "for") {
            take_keyword(kw);
            words(true, sink);
            statement_list({"end"}, sink);
            expect_end();
        } else if (kw == "switch") {
            take_keyword(kw);
            words(true, sink);
            // Moves past the line feed or ";" between the switch word and its first "case".
            skip_separators();
            while (!failed_ && keyword() == "case") {
                take_keyword("case");
                words(true, sink);
                statement_list({"case", "end"}, sink);
            }
            if (!failed_) expect_end();
        } else if (kw == "begin") {
            take_keyword(kw);
            statement_list({"end"}, sink);
            expect_end();
        } else if (kw == "and" || kw == "or" || kw == "not" || kw == "!") {
            take_keyword(kw);
            // These words need a statement after them; standing alone they make the line
            // unreadable.
            if (word_end(i_)) fail();
            else statement(sink);
        } else if (kw == "return" || kw == "break" || kw == "continue") {
            take_keyword(kw);
            words(true, sink);
        } else {
            job(sink);
        }
        --depth_;
    }

    // Pipelines joined by "&&" and "||".
    void job(Sink* sink) {
        pipeline(sink);
        for (;;) {
            skip_blanks();
            if (failed_ || !((at(i_) == '&' && at(i_ + 1) == '&') || (at(i_) == '|' && at(i_ + 1) == '|'))) return;
            i_ += 2;
            skip_separators();
            // Reading a full statement allows "a && not b". The rest of the chain is read inside
            // that call, so each further operator goes one level deeper towards max_depth.
            statement(sink);
        }
    }

    void pipeline(Sink* sink) {
        command(sink);
        for (;;) {
            skip_blanks();
            if (failed_) return;
            // A double "|" is left for job(), which joins whole pipelines.
            if (at(i_) == '|' && at(i_ + 1) != '|') {
                i_ += 1;
            } else if (at(i_) == '&' && at(i_ + 1) == '|') {
                i_ += 2;
            } else {
                return;
            }
            skip_separators();
            command(sink);
        }
    }

    void command(Sink* sink) {
        skip_blanks();
        std::size_t start = i_;
        // Substitutions are not collected here because they remain in the command's own text:
        // "echo (ls)" is listed once, as a whole.
        std::size_t end = words(false, nullptr);
        if (failed_) return;
        // No word where a command is due, for example after a trailing "|", is a failure.
        if (end == start) return fail();
        auto text = collapse_lines(s_.substr(start, end - start), false);
        if (!text.empty() && sink) sink->push_back(std::move(text));
    }

    // Words up to the end of the statement; returns the end of the last word.
    std::size_t words(bool collect, Sink* sink) {
        std::size_t last = i_;
        for (;;) {
            skip_blanks();
            if (failed_ || word_end(i_)) return last;
            word(collect, sink);
            // Taken after each word and not after the blanks, so trailing blanks and comments stay
            // out of the command's text.
            last = i_;
        }
    }

    // Moves to the end of one word, which may mix bare, quoted and substituted parts. With collect
    // set, the commands of its substitutions go to the sink, so "for f in (ls)" lists "ls".
    void word(bool collect, Sink* sink) {
        while (!failed_ && !word_end(i_)) {
            char c = s_[i_];
            if (c == '\\') {
                if (i_ + 1 >= s_.size()) return fail();
                // The escaped character is skipped unseen, so an escaped space or ";" does not end
                // the word.
                i_ += 2;
            } else if (c == '\'') {
                ++i_;
                while (!at_end() && s_[i_] != '\'') i_ += s_[i_] == '\\' ? 2 : 1;
                // Reaching the end here means that the closing quote never came.
                if (at_end()) return fail();
                ++i_;
            } else if (c == '"') {
                ++i_;
                while (!failed_ && !at_end() && s_[i_] != '"') {
                    if (s_[i_] == '\\') {
                        i_ += 2;
                    } else if (s_[i_] == '$' && at(i_ + 1) == '(') {
                        // Steps over the "$", since substitution() expects to stand on the "(".
                        // Without a "$", a parenthesis in double quotes is plain text.
                        ++i_;
                        substitution(collect, sink);
                    } else {
                        ++i_;
                    }
                }
                if (failed_ || at_end()) return fail();
                ++i_;
            } else if (c == '(') {
                substitution(collect, sink);
            } else {
                ++i_;
            }
        }
    }

    // A "(" ... ")" command substitution at the read position.
    void substitution(bool collect, Sink* sink) {
        ++i_;
        Sink discarded;
        // The inner statements are read even when their commands are discarded, because that is
        // how the matching ")" is found and the syntax checked.
        statement_list({}, collect && sink ? sink : &discarded);
        if (failed_ || at(i_) != ')') return fail();
        ++i_;
    }

    std::string_view s_;
    std::size_t i_ = 0;
    int depth_ = 0;
    bool failed_ = false;
    Functions functions_;
};

}  // namespace

std::vector<std::string> fish_commands(std::string_view script) { return FishReader(script).read(); }

bool fish_line_readable(std::string_view script) {
    // Reads the line in full, since an empty list alone cannot tell failure from a line without
    // commands: a line holding only a comment is readable and lists nothing.
    FishReader reader(script);
    (void)reader.read();
    return !reader.failed();
}

}  // namespace corvo::toolcall::shell_walk
