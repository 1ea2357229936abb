/*
 * Loads shader sources from resources and builds Program objects. Each creation and each call made
 * on a program is recorded with the current thread's Recorder instead of compiling or issuing GL
 * calls. A process-wide atomic switch lets tests force creation to fail.
 */
#include <Host/GL/Program.h>

#include <Host/Core/Resource.h>
#include <Host/GL/Recorder.h>
#include <Host/GL/Sampler.h>

#include <atomic>
#include <optional>

namespace Tessaron
{
	namespace GL
	{
		namespace
		{
			std::atomic<bool> g_failCompilation{false};

			std::optional<std::string> source(std::string const& path)
			{
				auto bytes = Resource::query(path);
				// A missing resource, a zero-size one and one with no data all count as absent,
				// and creation returns null for each.
				if (!bytes || bytes->size() == 0 || !bytes->data())
					return std::nullopt;
				return std::string(bytes->data(), bytes->size());
			}

			template <class M>
			std::vector<double> values(M const& m)
			{
				return std::vector<double>(m.data(), m.data() + m.size());
			}
		}

		Program::Program(std::string vertexSource, std::string fragmentSource, std::string defines, int options)
		    : m_vertexSource(std::move(vertexSource))
		    , m_fragmentSource(std::move(fragmentSource))
		    , m_defines(std::move(defines))
		    , m_options(options)
		{
		}

		Program::~Program() = default;

		std::unique_ptr<Program> Program::createVertexFragment(std::string const& vertexShader, std::string const& fragmentShader,
		                                                       std::string const& defines, int options)
		{
			// Checked before the sources are read, so a forced failure returns null even when both
			// shaders exist.
			if (g_failCompilation)
				return nullptr;
			auto vertex = source(vertexShader);
			auto fragment = source(fragmentShader);
			if (!vertex || !fragment)
				return nullptr;
			// Built with new because the constructor is private, which make_unique could not
			// reach.
			std::unique_ptr<Program> program(new Program(std::move(*vertex), std::move(*fragment), defines, options));
			// Recorded only after both sources were found, so failed creations leave no record;
			// the record refers to the new program by its address.
			Recorder::current().record("Program.create", {vertexShader, fragmentShader, defines, argText(options)}, program.get());
			return program;
		}

		void Program::setFailCompilationForTesting(bool fail) { g_failCompilation = fail; }

		bool Program::failCompilationForTesting() { return g_failCompilation; }

		void Program::enable()
		{
			m_enabled = true;
			Recorder::current().record("Program.enable", {}, this);
		}

		void Program::disable()
		{
			m_enabled = false;
			Recorder::current().record("Program.disable", {}, this);
		}

		void Program::setArgument(std::string const& name, unsigned texture, Sampler const& sampler)
		{
			// Only the texture id and the sampler's min and mag filters are recorded for a texture
			// argument.
			Recorder::current().record("Program.setArgument",
			                           {name, argText(texture), argText(sampler.minFilter()), argText(sampler.magFilter())}, this);
		}

		void Program::setArgument(std::string const& name, Vector3d const& value)
		{
			// Vectors and matrices are recorded as one array in the value's storage order, so a
			// Vector3d gives three values.
			Recorder::current().record("Program.setArgument", {name}, this, {values(value)});
		}

		void Program::setArgument(std::string const& name, Vector4d const& value)
		{
			Recorder::current().record("Program.setArgument", {name}, this, {values(value)});
		}

		void Program::setArgument(std::string const& name, Matrix4d const& value)
		{
			Recorder::current().record("Program.setArgument", {name}, this, {values(value)});
		}

		void Program::setArgument(std::string const& name, double value)
		{
			Recorder::current().record("Program.setArgument", {name, argText(value)}, this);
		}

		void Program::setArgument(std::string const& name, int value)
		{
			Recorder::current().record("Program.setArgument", {name, argText(value)}, this);
		}

		void Program::unbindImages(bool all)
		{
			Recorder::current().record("Program.unbindImages", {argText(all)}, this);
		}
	}
}
