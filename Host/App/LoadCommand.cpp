/*
 * Runs the load command: it parses the command line, builds an IO algorithm by name with no input,
 * configures it from the location and the --set and --tag assignments, reads, then reports each
 * output data object as JSON or as indented text. A SIGINT handler only sets g_interrupted;
 * TerminalProgress turns that flag into a cancellation when the algorithm polls it, and
 * Interrupts::came reads it afterwards to tell a Ctrl-C that stopped the read from one that came
 * too late. runLoad needs a set order: Interrupts before the read, so the flag is reset and the
 * handler installed; LoggedMessages before the read, so its warnings are caught; and the flush of
 * the output before Interrupts is destroyed. The text listing is printed from the same JSON that
 * describe builds, so both forms carry the same content.
 */
#include "LoadCommand.h"

#include "JsonOutput.h"
#include "Parameters.h"

#include <Host/Core/Log.h>
#include <Host/Core/Properties.h>
#include <Host/Core/String.h>
#include <Host/Core/Threading.h>
#include <Host/Lib/Algorithm.h>
#include <Host/Lib/AlgorithmFactory.h>
#include <Host/Lib/Data.h>
#include <Host/Lib/DataSourceComponent.h>
#include <Host/Lib/Image.h>
#include <Host/Lib/ImageDescriptor.h>
#include <Host/Lib/ImageInfoDataComponent.h>
#include <Host/Lib/LabelDataComponent.h>
#include <Host/Lib/Mesh.h>
#include <Host/Lib/PointCloud.h>
#include <Host/Lib/Progress.h>
#include <Host/Lib/SharedImage.h>
#include <Host/Lib/SharedImageSet.h>
#include <Host/Lib/ValueStatistics.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cxxabi.h>
#include <limits>
#include <optional>
#include <type_traits>
#include <utility>
#include <map>
#include <memory>
#include <mutex>
#include <ostream>
#include <sstream>
#include <typeinfo>

#include <unistd.h>

namespace Tessaron::App
{
	namespace
	{
		using Json = nlohmann::ordered_json;

		// Set by the SIGINT handler; the progress object turns it into a cancellation when polled.
		std::atomic<bool> g_interrupted{false};
		static_assert(std::atomic<bool>::is_always_lock_free, "the signal handler needs a lock-free flag");

		// Does nothing but store the flag; the cancellation itself happens in
		// TerminalProgress::polled, on the algorithm's side.
		extern "C" void onInterrupt(int)
		{
			g_interrupted.store(true);
		}

		/// The Warnings and Errors logged while it lives, for a reader of the JSON document, which
		/// does not see the terminal's lines; the other sinks get them as ever.
		class LoggedMessages : public Log::Sink
		{
		public:
			// Registered by address for exactly its lifetime, so copying is deleted; messages are
			// caught from construction until destruction or reset of the optional holding it.
			LoggedMessages() { Log::addSink(this); }
			~LoggedMessages() override { Log::removeSink(this); }
			LoggedMessages(LoggedMessages const&) = delete;
			LoggedMessages& operator=(LoggedMessages const&) = delete;

			// Sinks are called one at a time, and none while the document is built.
			void write(Log::Record const& record) override
			{
				// Records at Warn level or above are kept in the order logged, each as an object
				// with level, category and text.
				if (record.level >= Log::Warn)
					m_messages.push_back(Json{{"level", Log::levelName(record.level)}, {"category", record.category}, {"text", record.message}});
			}

			// The reference is valid only while this object lives; runLoad copies it into the
			// result before resetting the optional.
			Json const& messages() const { return m_messages; }

		private:
			Json m_messages = Json::array();
		};

		/// Progress of the command: cancels on Ctrl-C and, when stderr is a terminal, draws the running
		/// tasks as one line (their descriptions and the newest task's bar), redrawn at most every
		/// 100 ms. Task notifications may come
		/// from worker threads; drawing is serialised by a mutex. It knows whether the algorithm
		/// heard a Ctrl-C: asked whether to stop after one came.
		class TerminalProgress : public Progress
		{
		public:
			// With draw false (stderr is not a terminal), tasks are still tracked and Ctrl-C still
			// cancels; only the line is never printed.
			explicit TerminalProgress(bool draw)
			    : m_draw(draw)
			{
			}
			// Erases a shown progress line so that whatever is written to the terminal next starts
			// on a clean line.
			~TerminalProgress() override { clearLine(); }

		protected:
			void taskStarted(Task const& task) override { update(task, true); }
			void taskChanged(Task const& task) override { update(task, false); }
			// The finished task leaves the map; the line is erased when none remain, else redrawn
			// at once for the remaining tasks without the 100 ms limit.
			void taskFinished(Task const& task) override
			{
				std::lock_guard<std::mutex> lock(m_mutex);
				m_tasks.erase(task.id());
				if (m_tasks.empty())
					clearLineLocked();
				else
					drawLocked();
			}
			// Called when the algorithm checks for cancellation; after a Ctrl-C it notes in
			// m_heard that the algorithm was still asking, then cancels. The const_cast is needed
			// because this hook is const.
			void polled() const override
			{
				if (!g_interrupted.load())
					return;
				m_heard.store(true);
				const_cast<TerminalProgress*>(this)->cancel();
			}

		public:
			bool heard() const { return m_heard.load(); }

		private:
			struct State
			{
				int steps = 0;
				int current = 0;
				std::string description;
			};

			// Stores the task's newest step and description every time, but draws only when forced
			// (a task start) or at least 100 ms after the previous draw. Example: after a draw at
			// t=0, changes at 30 and 60 ms only update m_tasks, and one at 120 ms draws.
			// m_lastDraw starts at the clock's epoch, so the first change passes the time check.
			void update(Task const& task, bool force)
			{
				std::lock_guard<std::mutex> lock(m_mutex);
				State& state = m_tasks[task.id()];
				state.steps = task.numSteps();
				state.current = task.currentStep();
				state.description = task.description();
				auto const now = std::chrono::steady_clock::now();
				if (!force && now - m_lastDraw < std::chrono::milliseconds(100))
					return;
				m_lastDraw = now;
				drawLocked();
			}

			// Needs m_mutex held. m_tasks is ordered by task id, so descriptions follow id order
			// and the bar belongs to the entry with the highest id. Example with steps 200 and
			// current 50: done is 50*30/200 = 7 and percent 25, giving
			// [#######-----------------------] 25%. Both are clamped, so a step past the end shows
			// a full bar and 100%.
			void drawLocked()
			{
				if (!m_draw || m_tasks.empty())
					return;
				// The descriptions of the running tasks, outermost first, then the newest task's bar.
				std::string line;
				for (auto const& [id, task] : m_tasks)
					if (!task.description.empty())
						line += (line.empty() ? "" : " > ") + task.description;
				if (line.empty())
					line = "Working";
				State const& state = m_tasks.rbegin()->second;
				if (state.steps > 0)
				{
					int const width = 30;
					int const done = std::min(width, std::max(0, state.current * width / state.steps));
					int const percent = std::min(100, std::max(0, state.current * 100 / state.steps));
					line += " [" + std::string(done, '#') + std::string(width - done, '-') + "] " + std::to_string(percent) + "%";
				}
				// \r returns to the line's start and ESC[K erases to its end, so each draw
				// overwrites the previous one instead of adding lines.
				std::fprintf(stderr, "\r\033[K%s", line.c_str());
				std::fflush(stderr);
				m_lineShown = true;
			}

			void clearLine()
			{
				std::lock_guard<std::mutex> lock(m_mutex);
				clearLineLocked();
			}

			// Writes only after a draw, so a stderr that is not a terminal never receives the
			// escape sequence.
			void clearLineLocked()
			{
				if (!m_lineShown)
					return;
				std::fprintf(stderr, "\r\033[K");
				std::fflush(stderr);
				m_lineShown = false;
			}

			bool const m_draw;
			// Guards m_tasks, m_lastDraw and m_lineShown against task notifications from several
			// threads.
			std::mutex m_mutex;
			// Task id to its latest state; entries are removed in taskFinished.
			std::map<int, State> m_tasks;
			std::chrono::steady_clock::time_point m_lastDraw;
			bool m_lineShown = false;
			// Set in the const polled, hence mutable; atomic so that polled and heard need no
			// lock.
			mutable std::atomic<bool> m_heard{false};
		};

		// Splits at the first '=': "a/b=x=y" gives key "a/b" and value "x=y", "k=" gives an empty
		// value, and "=x" or "k" are refused because the key would be empty or missing.
		bool splitAssignment(std::string const& text, Assignment& out)
		{
			auto const eq = text.find('=');
			if (eq == std::string::npos || eq == 0)
				return false;
			out = {text.substr(0, eq), text.substr(eq + 1)};
			return true;
		}

		/// The block a "group/sub/key" path names (created on the way) and its last piece.
		Properties* blockFor(Properties& root, std::string const& path, std::string& key)
		{
			// Example: "Tags/Patient/Name" walks root, then Tags, then Patient, creating missing
			// blocks, and leaves key "Name"; a path without '/' returns root itself.
			auto pieces = String::split(path, "/", String::KeepEmpty);
			key = pieces.back();
			Properties* block = &root;
			for (std::size_t i = 0; i + 1 < pieces.size(); ++i)
				block = block->subProperties(pieces[i], true);
			return block;
		}

		// ---- Describing loaded data ----

		std::string kindName(int kind)
		{
			// A value without a case prints as the prefix and its number, e.g. 42 becomes KIND_42,
			// so an unknown kind still shows; the two functions below do the same.
			switch (kind)
			{
			case Data::ANY: return "ANY";
			case Data::IMAGE: return "IMAGE";
			case Data::VOLUME: return "VOLUME";
			case Data::IMAGE_SET: return "IMAGE_SET";
			case Data::VOLUME_SET: return "VOLUME_SET";
			case Data::POINT_CLOUD: return "POINT_CLOUD";
			case Data::MESH: return "MESH";
			case Data::STREAM: return "STREAM";
			case Data::GROUP: return "GROUP";
			default: return "KIND_" + std::to_string(kind);
			}
		}

		std::string modalityName(int modality)
		{
			switch (modality)
			{
			case Data::OTHER: return "OTHER";
			case Data::XRAY: return "XRAY";
			case Data::CT: return "CT";
			case Data::MR: return "MR";
			case Data::US: return "US";
			case Data::NM: return "NM";
			case Data::OCT: return "OCT";
			case Data::LABEL: return "LABEL";
			default: return "MODALITY_" + std::to_string(modality);
			}
		}

		std::string pixelTypeName(int type)
		{
			// Names give signedness and bit width, matching common array type names.
			switch (type)
			{
			case ImageDescriptor::Byte: return "int8";
			case ImageDescriptor::UByte: return "uint8";
			case ImageDescriptor::Short: return "int16";
			case ImageDescriptor::UShort: return "uint16";
			case ImageDescriptor::Int: return "int32";
			case ImageDescriptor::UInt: return "uint32";
			case ImageDescriptor::Float: return "float32";
			case ImageDescriptor::Double: return "float64";
			case ImageDescriptor::HalfFloat: return "float16";
			default: return "type_" + std::to_string(type);
			}
		}

		/// Entries that differ from 0 only by rounding (a rotation's 3.55271e-15) are 0, and -0 is 0.
		double cleanEntry(double value)
		{
			// The cut-off is absolute, so any entry smaller than 1e-9 in size prints as 0, for
			// example 5e-10 as well as -0.0.
			return std::abs(value) < 1e-9 ? 0.0 : value;
		}

		// Row-major: four arrays of four numbers, row r holding m(r, 0) to m(r, 3).
		Json matrixJson(Matrix4d const& m)
		{
			Json rows = Json::array();
			for (int r = 0; r < 4; ++r)
				rows.push_back({cleanEntry(m(r, 0)), cleanEntry(m(r, 1)), cleanEntry(m(r, 2)), cleanEntry(m(r, 3))});
			return rows;
		}

		/// The component's persistence id; a component without one is named by its C++ type (less
		/// the framework's namespace), so that no entry of a list is empty.
		std::string componentName(DataComponentBase const& component)
		{
			std::string id = component.id();
			if (!id.empty())
				return id;
			// __cxa_demangle returns a malloc'd buffer, handed to std::free by the unique_ptr;
			// when it fails (status not 0) the mangled name is used as is.
			int status = 0;
			char const* mangled = typeid(component).name();
			std::unique_ptr<char, void (*)(void*)> demangled(abi::__cxa_demangle(mangled, nullptr, nullptr, &status), std::free);
			std::string name = status == 0 && demangled ? demangled.get() : mangled;
			// Strips only a leading "Tessaron::" of 10 characters: "Tessaron::Foo" becomes "Foo",
			// while a name in another namespace stays whole.
			if (name.compare(0, 10, "Tessaron::") == 0)
				name.erase(0, 10);
			return name;
		}

		// One name per component, in the list's order.
		Json componentsJson(DataComponentList const& components)
		{
			Json ids = Json::array();
			for (auto const& component : components)
				ids.push_back(componentName(*component));
			return ids;
		}

		/// Range and mean of the real values over all pixels and channels; nothing for an image
		/// without (finite) values.
		Json valueStatistics(SharedImage const& image)
		{
			// JSON null, which makes describe leave out "values", when the image has no MemImage
			// or realValueStatistics yields nothing.
			MemImage const* mem = image.mem();
			if (!mem)
				return nullptr;
			auto const statistics = realValueStatistics(*mem);
			if (!statistics)
				return nullptr;
			// Adding +0 turns -0 into 0.
			return {{"min", statistics->min + 0.0}, {"max", statistics->max + 0.0}, {"mean", statistics->mean + 0.0}};
		}

		/// Patient, study and series of a loaded object, under the DICOM keywords, from its image
		/// information; nothing when it has none.
		Json headerJson(Data const& data)
		{
			// When present, all seven keys are written even if empty, since printText reads every
			// one of them.
			auto const* info = data.components().get<ImageInfoDataComponent>();
			if (!info)
				return nullptr;
			return {{"PatientName", info->patientName},       {"PatientID", info->patientId},
			        {"StudyDate", info->studyDate},           {"StudyDescription", info->studyDescription},
			        {"SeriesDescription", info->seriesDescription}, {"Modality", info->modality},
			        {"SeriesInstanceUID", info->seriesInstanceUid}};
		}

		/// Everything the command reports about one data object, as JSON; the text form is made
		/// from the same object.
		Json describe(Data const& data)
		{
			// ordered_json keeps insertion order, so keys print as kind, modality, name, header,
			// components, sources and then the kind-specific ones. The dynamic_casts are tried in
			// the order shown, and only the first match adds its fields; a DataGroup recurses into
			// each child.
			Json item;
			item["kind"] = kindName(data.kind());
			item["modality"] = modalityName(data.modality());
			item["name"] = data.name();
			Json header = headerJson(data);
			if (!header.is_null())
				item["header"] = header;
			item["components"] = componentsJson(data.components());
			if (auto const* source = data.components().get<DataSourceComponent>())
			{
				// One entry per recorded source, paired with its factoryId under "algorithm".
				Json sources = Json::array();
				for (auto const& info : source->sources())
					sources.push_back({{"source", info.source}, {"algorithm", info.factoryId}});
				item["sources"] = sources;
			}

			if (auto const* set = dynamic_cast<SharedImageSet const*>(&data))
			{
				Json images = Json::array();
				for (int i = 0; i < set->size(); ++i)
				{
					SharedImage const* image = set->get(i);
					ImageDescriptor const d = image->descriptor();
					Json entry;
					entry["pixelType"] = pixelTypeName(d.pixelType);
					// Size lists width, height and slices; spacing lists x, y and z, in the order
					// printText joins them.
					entry["size"] = {d.width, d.height, d.slices};
					entry["channels"] = d.channels;
					entry["spacing"] = {d.spacing().x(), d.spacing().y(), d.spacing().z()};
					entry["metric"] = d.isMetric();
					// Adding +0 turns -0 into 0: a shift written as "-0" would read as a sign that matters.
					entry["shift"] = d.shift + 0.0;
					entry["scale"] = d.scale + 0.0;
					// The matrix comes from the set by index, not from the image.
					entry["matrix"] = matrixJson(set->matrix(i));
					Json values = valueStatistics(*image);
					if (!values.is_null())
						entry["values"] = values;
					// An image with no elementwise component list still gets an empty array, which
					// printText shows as (none).
					if (auto const* components = set->elementwiseComponents().components(i))
						entry["components"] = componentsJson(*components);
					else
						entry["components"] = Json::array();
					images.push_back(entry);
				}
				item["images"] = images;
				// Labels are reported only for image sets; each value is paired with the name from
				// its label configuration.
				if (auto const* labels = data.components().get<LabelDataComponent>())
				{
					Json list = Json::array();
					for (int value : labels->labelValues())
						list.push_back({{"value", value}, {"name", labels->labelConfig(value)->name}});
					item["labels"] = list;
				}
			}
			else if (auto const* cloud = dynamic_cast<PointCloud const*>(&data))
				item["points"] = cloud->size();
			else if (auto const* mesh = dynamic_cast<Mesh const*>(&data))
				item["vertices"] = mesh->numVertices();
			else if (auto const* group = dynamic_cast<DataGroup const*>(&data))
			{
				Json children = Json::array();
				for (auto const& child : group->children())
					children.push_back(describe(*child));
				item["children"] = children;
			}
			return item;
		}

		// Floats go through the stream with its default six significant digits (1/3 prints as
		// 0.333333); other values use dump, so integers print plainly. Example: size [512, 512, 1]
		// with "x" gives 512x512x1.
		std::string joinNumbers(Json const& values, char const* separator)
		{
			std::ostringstream out;
			bool first = true;
			for (auto const& v : values)
			{
				out << (first ? "" : separator);
				if (v.is_number_float())
					out << v.get<double>();
				else
					out << v.dump(-1, ' ', false, Json::error_handler_t::replace);
				first = false;
			}
			return out.str();
		}

		// Each value must be a string; an empty list gives "(none)". Example: ["A", "B"] gives "A,
		// B".
		std::string joinTexts(Json const& values)
		{
			std::string text;
			for (auto const& v : values)
				text += (text.empty() ? "" : ", ") + v.get<std::string>();
			return text.empty() ? std::string("(none)") : text;
		}

		// Reads only keys that describe writes, checking the optional ones with contains. The
		// first line has no indent because the caller has already written "[i] "; later lines add
		// two spaces to indent, and children go one level deeper. dash shows empty header fields
		// as "-", while names and descriptions stay quoted even when empty.
		void printText(std::ostream& out, Json const& item, std::string const& indent)
		{
			out << item["kind"].get<std::string>() << " " << item["modality"].get<std::string>();
			if (!item["name"].get<std::string>().empty())
				out << " \"" << item["name"].get<std::string>() << "\"";
			out << "\n";
			std::string const in = indent + "  ";
			if (item.contains("header"))
			{
				Json const& h = item["header"];
				auto text = [&h](char const* key) { return h[key].get<std::string>(); };
				auto dash = [](std::string const& value) { return value.empty() ? std::string("-") : value; };
				out << in << "patient \"" << text("PatientName") << "\" (ID " << dash(text("PatientID")) << "), study "
				    << dash(text("StudyDate")) << " \"" << text("StudyDescription") << "\", series \"" << text("SeriesDescription")
				    << "\", " << dash(text("Modality")) << ", " << dash(text("SeriesInstanceUID")) << "\n";
			}
			if (item.contains("images"))
			{
				out << in << "images: " << item["images"].size() << "\n";
				int index = 0;
				for (auto const& image : item["images"])
				{
					// The channel count streams as JSON and is plural unless it is 1; " mm"
					// follows the spacing only for metric images.
					out << in << "image " << index++ << ": " << image["pixelType"].get<std::string>() << " "
					    << joinNumbers(image["size"], "x") << ", " << image["channels"] << " channel"
					    << (image["channels"].get<int>() == 1 ? "" : "s") << ", spacing " << joinNumbers(image["spacing"], " ")
					    << (image["metric"].get<bool>() ? " mm" : "") << ", shift " << image["shift"].get<double>() << ", scale "
					    << image["scale"].get<double>() << "\n";
					if (image.contains("values"))
						out << in << "  values: " << image["values"]["min"].get<double>() << " to " << image["values"]["max"].get<double>()
						    << ", mean " << image["values"]["mean"].get<double>() << "\n";
					// Each row is bracketed on one line, e.g. "matrix: [1 0 0 0] [0 1 0 0] [0 0 1
					// 0] [0 0 0 1]".
					out << in << "  matrix:";
					for (auto const& row : image["matrix"])
						out << " [" << joinNumbers(row, " ") << "]";
					out << "\n";
					out << in << "  components: " << joinTexts(image["components"]) << "\n";
				}
			}
			if (item.contains("points"))
				out << in << "points: " << item["points"] << "\n";
			if (item.contains("vertices"))
				out << in << "vertices: " << item["vertices"] << "\n";
			out << in << "components: " << joinTexts(item["components"]) << "\n";
			if (item.contains("sources"))
				for (auto const& source : item["sources"])
					out << in << "source: " << source["source"].get<std::string>() << " (" << source["algorithm"].get<std::string>()
					    << ")\n";
			if (item.contains("labels"))
			{
				out << in << "labels:";
				for (auto const& label : item["labels"])
					out << " " << label["value"] << " \"" << label["name"].get<std::string>() << "\"";
				out << "\n";
			}
			if (item.contains("children"))
			{
				int index = 0;
				for (auto const& child : item["children"])
				{
					out << in << "[" << index++ << "] ";
					printText(out, child, in);
				}
			}
		}
	}

	// Words are tried in order: flags enabled by options, then --algorithm, the assignment
	// options, unknown options and finally positionals; the first error ends parsing. A flag
	// outside options falls through to "unknown option", e.g. --json when JsonOption is not set,
	// and a lone "-" counts as a positional.
	bool parseReadArguments(std::vector<std::string> const& arguments, int options, std::vector<std::string> const& positionalNames,
	                        ReadArguments& out, std::string& error)
	{
		for (std::size_t i = 0; i < arguments.size(); ++i)
		{
			std::string const& word = arguments[i];
			// Accepts --opt=V or --opt V and returns true whenever the word is this option, even
			// on error, so no later branch sees it. An empty value is an error: --algorithm= fails
			// with "--algorithm needs a value".
			auto value = [&](std::string const& option, std::string& target) -> bool {
				if (word.compare(0, option.size() + 1, option + "=") == 0)
					target = word.substr(option.size() + 1);
				else if (word != option)
					return false;
				else if (i + 1 < arguments.size())
					target = arguments[++i];
				else
					error = option + " needs a value";
				if (target.empty() && error.empty())
					error = option + " needs a value";
				return true;
			};
			// The pair is pushed even after an error, but that error ends parsing at the end of
			// this word.
			auto assignment = [&](std::string const& option, std::vector<Assignment>& list) -> bool {
				std::string text;
				if (!value(option, text))
					return false;
				Assignment pair;
				if (error.empty() && !splitAssignment(text, pair))
					error = option + " needs KEY=VALUE, got " + text;
				list.push_back(pair);
				return true;
			};

			std::string text;
			if (word == "--json" && (options & JsonOption))
				out.json = true;
			else if (word == "--folder" && (options & FolderOption))
				out.folder = true;
			else if (word == "--force" && (options & ForceOption))
				out.force = true;
			else if (word == "--new-series" && (options & NewSeriesOption))
				out.newSeries = true;
			else if (value("--algorithm", text))
				out.algorithm = text;
			else if (assignment("--set", out.settings) || assignment("--tag", out.tags) ||
			         ((options & WriteSetOption) && assignment("--write-set", out.writeSettings)))
			{
			}
			else if (word.size() > 1 && word[0] == '-')
				error = "unknown option " + word;
			else if (out.positionals.size() < positionalNames.size())
				out.positionals.push_back(word);
			else
				error = "unexpected argument " + word + " (join several locations with \"##\")";
			if (!error.empty())
				return false;
		}
		// Example: with positionalNames {"location"} and no positional given, the error is "no
		// location given".
		if (out.positionals.size() < positionalNames.size())
		{
			error = "no " + positionalNames[out.positionals.size()] + " given";
			return false;
		}
		return true;
	}

	// Applied in list order, each path creating its sub-blocks under block.
	void applyAssignments(Properties& block, std::vector<Assignment> const& assignments)
	{
		for (auto const& [path, value] : assignments)
		{
			std::string key;
			blockFor(block, path, key)->setParam(key, value);
		}
	}

	// Resets the flag so that only a Ctrl-C after construction counts, and keeps the previous
	// action for the destructor. SA_RESETHAND restores the default action after the first Ctrl-C,
	// so a second one ends the process.
	Interrupts::Interrupts()
	{
		g_interrupted.store(false);
		struct sigaction action = {};
		action.sa_handler = &onInterrupt;
		sigemptyset(&action.sa_mask);
		// Restarted, a write of the listing that the Ctrl-C met goes on instead of failing, which
		// would cut what is printed.
		action.sa_flags = SA_RESETHAND | SA_RESTART;
		sigaction(SIGINT, &action, &m_previous);
	}

	// Restores the action saved by the constructor.
	Interrupts::~Interrupts()
	{
		sigaction(SIGINT, &m_previous, nullptr);
	}

	// The progress object lives only for this call, so the algorithm's pointer to it is cleared
	// before it is destroyed. Returns whether the algorithm polled after a Ctrl-C, not whether one
	// came.
	bool Interrupts::compute(Algorithm& algorithm) const
	{
		TerminalProgress progress(::isatty(STDERR_FILENO) == 1);
		algorithm.setProgress(&progress);
		algorithm.compute();
		algorithm.setProgress(nullptr);
		return progress.heard();
	}

	// True for a Ctrl-C at any time since construction, also one after compute returned; runLoad
	// uses this, with cancelled false, to print tooLateLine.
	bool Interrupts::came() const
	{
		return g_interrupted.load();
	}

	std::string tooLateLine(std::string const& command, std::string const& what)
	{
		return "tessaron " + command + ": Ctrl-C came too late to stop " + what + ": it finished\n";
	}

	// Returns an exit code when the command must end before reading, and nullopt once the read
	// ran, whatever its status; the caller then reads result. Every early return resets
	// result.reader. The algorithm is made with an empty DataList, so only one that reads without
	// input is found.
	std::optional<int> readLocation(CommandContext& context, std::string const& command, ReadArguments const& args,
	                                Interrupts const& interrupts, ReadResult& result)
	{
		result.reader = FactoryRegistry::get().instantiateAlgorithm(args.algorithm, DataList());
		if (!result.reader)
		{
			context.err << "tessaron " << command << ": no algorithm " << args.algorithm
			            << " can read without input (is its plugin loaded? see 'tessaron algorithms')\n";
			return ExitFailure;
		}
		auto* reader = dynamic_cast<IoAlgorithm*>(result.reader.get());
		if (!reader)
		{
			context.err << "tessaron " << command << ": " << args.algorithm << " is not an IO algorithm\n";
			result.reader.reset();
			return ExitUsage;
		}

		// Wrong input ends the command before anything is read.
		std::string refusal = checkTagNames(args.tags);
		// Checks run in order: tag names, parameters that act only when writing, unknown --set
		// keys, then configureChecked; the first refusal is the one reported.
		if (refusal.empty())
		{
			Properties known;
			reader->configuration(&known);
			// A writer parameter given to a read would be taken and do nothing.
			std::vector<std::string> const writerOnly = dropParametersNotFor(known, 'r');
			for (auto const& [path, value] : args.settings)
				if (refusal.empty() && std::find(writerOnly.begin(), writerOnly.end(), path) != writerOnly.end())
					refusal = "--set " + path + "=" + value + ": " + path + " acts only when writing (give it to 'tessaron save' as --write-set)";
			if (refusal.empty())
				refusal = checkAssignments(known, args.algorithm, command, "--set", args.settings);
		}
		// The location is set before the --set assignments, and tags go under a Tags block.
		Properties configuration;
		configuration.setParam("location", args.positionals.front());
		applyAssignments(configuration, args.settings);
		if (!args.tags.empty())
			applyAssignments(*configuration.subProperties("Tags", true), args.tags);
		if (refusal.empty())
			refusal = configureChecked(*reader, configuration).value_or("");
		if (!refusal.empty())
		{
			context.err << "tessaron " << command << ": " << refusal << "\n";
			result.reader.reset();
			return ExitUsage;
		}

		bool const heard = interrupts.compute(*reader);
		result.status = reader->status();
		// A read counts as cancelled when the algorithm heard a Ctrl-C or its status is 8, the
		// code runLoad also exits with on cancellation.
		result.cancelled = heard || result.status == 8;
		// The output is moved out of the reader, so the data can outlive it.
		result.output = reader->takeOutput();
		return std::nullopt;
	}

	std::string shownLocation(std::string location)
	{
		for (std::size_t start = location.find("://"); start != std::string::npos; start = location.find("://", start))
		{
			start += 3;
			std::size_t const authorityEnd = std::min(location.find_first_of("/?#", start), location.find("##", start));
			std::size_t const at = location.rfind('@', authorityEnd == std::string::npos ? std::string::npos : authorityEnd - 1);
			if (at != std::string::npos && at >= start && (authorityEnd == std::string::npos || at < authorityEnd))
				location.erase(start, at + 1 - start);
		}
		return location;
	}

	namespace
	{
		/// Moves `object` where nothing takes it apart: what it holds goes with the process.
		template <class T>
		void leaveToTheProcessEnd(T&& object)
		{
			// The object is moved to the heap and never deleted, so its destructor never runs and
			// the operating system reclaims the memory at exit.
			static_cast<void>(new std::decay_t<T>(std::forward<T>(object)));
		}
	}

	// Exit codes: ExitUsage for bad arguments, the code from readLocation, 8 when cancelled,
	// ExitSuccess for status 0 and ExitFailure otherwise.
	int runLoad(CommandContext& context, std::vector<std::string> const& arguments)
	{
		ReadArguments args;
		std::string error;
		if (!parseReadArguments(arguments, JsonOption, {"location"}, args, error))
		{
			context.err << "tessaron load: " << error << "\n";
			return ExitUsage;
		}
		std::string const location = shownLocation(args.positionals.front());

		// Lives to the end of the function, so the handler stays installed through the output and
		// its flush.
		Interrupts interrupts;
		ReadResult read;
		// Made before the read so that the reader's warnings and errors land in "messages"; only
		// with --json.
		std::optional<LoggedMessages> logged;
		if (args.json)
			logged.emplace();
		if (auto const exitCode = readLocation(context, "load", args, interrupts, read))
			return *exitCode;
		// A folder's reader holds every file's datasets: taking them apart takes as long as the
		// value statistics of the volume below, and goes on a thread of its own meanwhile. Where the
		// process ends after the command, the reader and the images are left to that end.
		std::optional<Threading::BackgroundJob> release;
		// read.output was already taken out of the reader, so only the reader itself is handed off
		// here; the data described below stays in read.output.
		if (context.processEndsAfter)
			leaveToTheProcessEnd(std::move(read.reader));
		else
			release.emplace([reader = std::move(read.reader)]() mutable { reader.reset(); });

		Json items = Json::array();
		for (auto const& data : read.output)
			items.push_back(describe(*data));

		if (args.json)
		{
			Json result;
			result["location"] = location;
			result["algorithm"] = args.algorithm;
			result["status"] = read.status;
			result["cancelled"] = read.cancelled;
			result["items"] = items;
			result["messages"] = logged->messages();
			// The sink goes before printing, so nothing logged afterwards joins the messages.
			logged.reset();
			printJson(context, "load", result);
		}
		else
		{
			// Example: one item gives "Loaded 1 item from ...", three give "Loaded 3 items from
			// ...".
			context.out << "Loaded " << items.size() << " item" << (items.size() == 1 ? "" : "s") << " from " << location
			            << " with " << args.algorithm << " (status " << read.status << ")\n";
			int index = 0;
			for (auto const& item : items)
			{
				context.out << "[" << index++ << "] ";
				printText(context.out, item, "");
			}
		}
		// Out before the Ctrl-C handler goes, so that no Ctrl-C cuts the listing.
		context.out.flush();
		// items holds JSON copies of what was described, so the data can be handed off once
		// printed.
		if (context.processEndsAfter)
			leaveToTheProcessEnd(std::move(read.output));

		// Cancellation comes first: exit code 8 even when some items were loaded and listed.
		if (read.cancelled)
		{
			context.err << "tessaron load: cancelled\n";
			return 8;
		}
		// A Ctrl-C came, but the algorithm never polled after it, so the load ran to its end; the
		// note does not change the exit code.
		if (interrupts.came())
			context.err << tooLateLine("load", "the load of " + location);
		if (read.status == 0)
			return ExitSuccess;
		// A failing status with items still listed exits with failure but without this line.
		if (items.empty())
			context.err << "tessaron load: nothing was loaded from " << location << "\n";
		return ExitFailure;
	}
}
