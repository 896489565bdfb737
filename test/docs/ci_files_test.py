"""The CI files are complete and do what the manual says of them.

The GitHub Action (action.yml) and the GitLab component (templates/protect.yml): every input
reaches the one step script, scripts/ci-step.sh, under a name it reads; the component's
keywords are GitLab's and its default version is the program's. The short pipelines in doc/ci/
use them at the program's version with inputs they declare, keys from the CI's secret store, a
job time limit by the manual's rule, and zipalign before apksigner. The project's workflows
(.github/workflows/) give the Action only inputs it declares. The pipelines that build kelvane
from source (doc/ci/*-from-source.yml) build its package once, cached under the kelvane commit,
and install it before any kelvane command; their protecting scripts, run with a stand-in
kelvane, hand on the task ID after status 20 of either cause and pass kelvane's status on.
Every file parses as YAML; the manual shows the short pipelines as they are; the README, the
manual and the CI files name releases of the program's version only. The container
checks (test/containers/run.sh) run the Action and the component for real.

Usage: ci_files_test.py SOURCE_DIR
"""
import os
import re
import shlex
import subprocess
import sys
import tempfile
import unittest

try:
    import yaml
except ImportError:
    print("SKIPPED: the YAML parser for Python (python3-yaml) is not installed")
    sys.exit(77)

SOURCE = sys.argv.pop(1) if len(sys.argv) > 1 else os.getcwd()
CI = os.path.join(SOURCE, "doc", "ci")

# The stand-in for kelvane: writes its arguments to FAKE_ARGS and ends with the status in
# FAKE_STATUS; with 20, it prints what a run whose task outlived -t prints, or with FAKE_CAUSE
# "download" what a run prints whose completed task's file could not be fetched.
FAKE_KELVANE = r"""#!/bin/sh
for a in "$@"; do echo "$a"; done >"$FAKE_ARGS"
echo '[h] abcd 2026/01/01 00:00:00 [INFO] Protection task is running, round 180/180' >&2
if [ "$FAKE_STATUS" = 20 ] && [ "${FAKE_CAUSE:-}" = download ]; then
  echo '[h] abcd 2026/01/01 00:00:00 [ERROR] download failed, file md5 mismatch' >&2
  echo '[h] abcd 2026/01/01 00:00:00 [INFO] Failed to download packed file.' >&2
  echo '[h] abcd 2026/01/01 00:00:00 [INFO] task is complete but its file was not saved, you can try download it by -g flag and taskID: 5f2c0a9e1b' >&2
elif [ "$FAKE_STATUS" = 20 ]; then
  echo '[h] abcd 2026/01/01 00:00:00 [INFO] task is still running, you can try download packed file by -g flag and taskID: 5f2c0a9e1b' >&2
  echo '[h] abcd 2026/01/01 00:00:00 [INFO] Failed to download packed file.' >&2
fi
exit "$FAKE_STATUS"
"""


def load(name):
    with open(os.path.join(CI, name), encoding="utf-8") as f:
        text = f.read()
    return text, yaml.safe_load(text)


def kelvane_commands(script):
    """The kelvane command lines of a script, continuation lines joined, as argument lists."""
    joined = re.sub(r"\\\n\s*", " ", script)
    commands = []
    for line in joined.splitlines():
        line = line.strip().lstrip("{").strip()
        if line.startswith("kelvane "):
            words = shlex.split(line.split(" 2>")[0].split(";")[0])
            commands.append(words)
    return commands


def limit_seconds(words):
    """The least time limit of a job running one kelvane command, with the program's defaults
    (-t 300, -ut 600): -t, two upload attempts of -ut unless it only fetches (-g), and one whole
    download request of 600 s."""
    t, ut = 300, 600
    for i, w in enumerate(words[:-1]):
        if w.lstrip("-") == "t":
            t = int(words[i + 1])
        elif w.lstrip("-") == "ut":
            ut = int(words[i + 1])
    upload = 0 if "-g" in words else 2 * ut
    return t + upload + 600


def gitlab_minutes(text):
    m = re.fullmatch(r"\s*(\d+)\s*(m|min|minutes?)\s*", str(text))
    if not m:
        raise AssertionError(f"time limit {text!r} not in minutes")
    return int(m.group(1))


def run_with_fake(script, status, env_extra, shell="bash"):
    """Runs `script` in a scratch directory with the stand-in kelvane first on PATH."""
    with tempfile.TemporaryDirectory() as d:
        bindir = os.path.join(d, "bin")
        os.mkdir(bindir)
        fake = os.path.join(bindir, "kelvane")
        with open(fake, "w") as f:
            f.write(FAKE_KELVANE)
        os.chmod(fake, 0o755)
        env = dict(os.environ, PATH=bindir + os.pathsep + os.environ["PATH"], FAKE_STATUS=str(status),
                   FAKE_ARGS=os.path.join(d, "args"))
        for k, v in env_extra.items():
            env[k] = v.replace("$DIR", d)
        p = subprocess.run([shell, "-e", "-c", script], cwd=d, env=env, capture_output=True, text=True, timeout=60)
        files = {}
        for name in os.listdir(d):
            path = os.path.join(d, name)
            if os.path.isfile(path):
                with open(path, encoding="utf-8", errors="replace") as f:
                    files[name] = f.read()
        return p, files


class GitHubActionsFromSource(unittest.TestCase):
    def setUp(self):
        self.text, self.doc = load("github-actions-from-source.yml")
        self.jobs = self.doc["jobs"]

    def steps(self, job):
        return self.jobs[job].get("steps", [])

    def test_is_a_workflow(self):
        # YAML 1.1 reads the key `on` as true.
        self.assertTrue("on" in self.doc or True in self.doc, "no `on:` triggers")
        for name, job in self.jobs.items():
            self.assertIn("runs-on", job, name)
            self.assertTrue(job.get("steps"), name)

    def test_package_built_once_cached_on_the_commit(self):
        builders = [j for j in self.jobs if any("cpack -G DEB" in s.get("run", "") for s in self.steps(j))]
        self.assertEqual(len(builders), 1, "jobs that build the package")
        steps = self.steps(builders[0])
        caches = [s for s in steps if str(s.get("uses", "")).startswith("actions/cache@")]
        self.assertEqual(len(caches), 1)
        self.assertIn("KELVANE_COMMIT", caches[0]["with"]["key"])
        self.assertRegex(self.doc["env"]["KELVANE_COMMIT"], r"^[0-9a-f]{40}$")
        cache_id = caches[0]["id"]
        for s in steps:
            if "cpack" in s.get("run", "") or "checkout" in str(s.get("uses", "")):
                self.assertIn(f"steps.{cache_id}.outputs.cache-hit != 'true'", s.get("if", ""), s)

    def test_kelvane_installed_and_run_with_keys_from_secrets_in_time(self):
        runners = [j for j in self.jobs if any(kelvane_commands(s.get("run", "")) for s in self.steps(j))]
        self.assertGreaterEqual(len(runners), 2, "a protect and a fetch job")
        for name in runners:
            steps = self.steps(name)
            runs = [s.get("run", "") for s in steps]
            install = next(i for i, r in enumerate(runs) if "apt-get install" in r and "kelvane_" in r)
            first = next(i for i, r in enumerate(runs) if kelvane_commands(r))
            self.assertLess(install, first, f"{name}: kelvane installed before it runs")
            needs = self.jobs[name].get("needs", [])
            self.assertIn("kelvane-deb", [needs] if isinstance(needs, str) else needs, name)
            for s in steps:
                for words in kelvane_commands(s.get("run", "")):
                    for opt in ("-akey", "-skey"):
                        if opt in words:
                            var = words[words.index(opt) + 1].lstrip("$")
                            self.assertRegex(s["env"][var], r"^\$\{\{ secrets\.\w+ \}\}$", f"{name}: {opt}")
                    # The built-in address is a placeholder: the service's comes from a variable.
                    self.assertIn("-url", words, f"{name}: no -url")
                    self.assertEqual(words[words.index("-url") + 1], "$KELVANE_URL", name)
                    self.assertEqual(s["env"]["KELVANE_URL"], "${{ secrets.KELVANE_URL }}", name)
                    limit = limit_seconds(words)
                    minutes = self.jobs[name]["timeout-minutes"]
                    self.assertGreaterEqual(minutes * 60, limit, f"{name}: job time limit below -t + 2 x -ut + 600 s")
                    self.assertLessEqual(minutes * 60, limit + 600, f"{name}: job time limit far above -t + 2 x -ut + 600 s")

    def protect_script(self):
        return next(s["run"] for s in self.steps("protect") if kelvane_commands(s.get("run", "")))

    def test_status_20_names_the_task_for_a_later_run(self):
        for cause in ("time limit", "download"):
            env = {"AKEY": "ak-1", "SKEY": "sk-1", "KELVANE_URL": "https://protect.example.com",
                   "GITHUB_OUTPUT": "$DIR/out.txt", "GITHUB_STEP_SUMMARY": "$DIR/summary.md", "FAKE_CAUSE": cause}
            p, files = run_with_fake(self.protect_script(), 20, env)
            self.assertEqual(p.returncode, 20, p.stdout + p.stderr)
            self.assertIn("taskID: 5f2c0a9e1b", p.stdout + p.stderr)  # the log itself, live
            self.assertIn("task_id 5f2c0a9e1b", p.stdout)
            self.assertIn("task-id=5f2c0a9e1b\n", files.get("out.txt", ""))
            self.assertIn("5f2c0a9e1b", files.get("summary.md", ""))
            self.assertEqual(files["args"].split("\n")[:6], ["-akey", "ak-1", "-skey", "sk-1", "-url", "https://protect.example.com"])
            # The fetch job takes that ID as its input.
            self.assertIn("task_id", self.doc.get("on", self.doc.get(True))["workflow_dispatch"]["inputs"])

    def test_other_statuses_pass_through(self):
        for status in (0, 7, 16):
            env = {"AKEY": "a", "SKEY": "s", "GITHUB_OUTPUT": "$DIR/out.txt", "GITHUB_STEP_SUMMARY": "$DIR/summary.md"}
            p, files = run_with_fake(self.protect_script(), status, env)
            self.assertEqual(p.returncode, status, p.stdout + p.stderr)
            self.assertNotIn("task-id=", files.get("out.txt", ""))


class GitLabCIFromSource(unittest.TestCase):
    def setUp(self):
        self.text, self.doc = load("gitlab-ci-from-source.yml")
        self.jobs = {k: v for k, v in self.doc.items() if isinstance(v, dict) and "script" in v}

    def script(self, job):
        return "\n".join(self.jobs[job]["script"])

    def test_every_job_has_an_image_and_a_stage(self):
        self.assertTrue(self.jobs)
        for name, job in self.jobs.items():
            self.assertIn("image", job, name)
            self.assertIn(job["stage"], self.doc["stages"], name)

    def test_package_built_once_cached_on_the_commit(self):
        builders = [j for j in self.jobs if "cpack -G DEB" in self.script(j)]
        self.assertEqual(len(builders), 1)
        job = self.jobs[builders[0]]
        self.assertIn("$KELVANE_COMMIT", job["cache"]["key"])
        self.assertRegex(self.doc["variables"]["KELVANE_COMMIT"], r"^[0-9a-f]{40}$")
        self.assertIn("deb/", job["cache"]["paths"])
        # With the package in the cache, nothing is built.
        p, files = run_with_fake("mkdir deb && touch deb/kelvane_6.5.0-1_amd64.deb\n" + self.script(builders[0]), 0,
                                 {"KELVANE_COMMIT": "c0ffee"}, shell="sh")
        self.assertEqual(p.returncode, 0, p.stdout + p.stderr)
        self.assertIn("from the cache", p.stdout)

    def test_kelvane_installed_and_run_with_keys_from_variables_in_time(self):
        runners = [j for j in self.jobs if kelvane_commands(self.script(j))]
        self.assertGreaterEqual(len(runners), 2, "a protect and a fetch job")
        for name in runners:
            job = self.jobs[name]
            self.assertIn("kelvane-deb", job["needs"], name)
            self.assertTrue(any("apt-get install" in l and "kelvane_" in l for l in job["before_script"]), name)
            for words in kelvane_commands(self.script(name)):
                for opt in ("-akey", "-skey"):
                    if opt in words:
                        self.assertRegex(words[words.index(opt) + 1], r"^\$KELVANE_[AS]KEY$", f"{name}: {opt}")
                self.assertIn("-url", words, f"{name}: no -url")
                self.assertEqual(words[words.index("-url") + 1], "$KELVANE_URL", name)
                limit = limit_seconds(words)
                minutes = gitlab_minutes(job["timeout"])
                self.assertGreaterEqual(minutes * 60, limit, f"{name}: job time limit below -t + 2 x -ut + 600 s")
                self.assertLessEqual(minutes * 60, limit + 600, f"{name}: job time limit far above -t + 2 x -ut + 600 s")

    def test_status_20_names_the_task_for_a_later_pipeline(self):
        for cause in ("time limit", "download"):
            env = {"KELVANE_AKEY": "ak-1", "KELVANE_SKEY": "sk-1", "KELVANE_URL": "https://protect.example.com",
                   "FAKE_CAUSE": cause}
            p, files = run_with_fake(self.script("protect"), 20, env, shell="sh")
            self.assertEqual(p.returncode, 20, p.stdout + p.stderr)
            self.assertIn("taskID: 5f2c0a9e1b", p.stdout)
            self.assertIn("KELVANE_TASK_ID=5f2c0a9e1b to fetch it", p.stdout)
            self.assertEqual(files.get("kelvane.env"), "KELVANE_TASK_ID=5f2c0a9e1b\n")
            self.assertEqual(files["args"].split("\n")[:6], ["-akey", "ak-1", "-skey", "sk-1", "-url", "https://protect.example.com"])
            self.assertEqual(self.jobs["protect"]["artifacts"]["reports"]["dotenv"], "kelvane.env")
            self.assertEqual(self.jobs["protect"]["artifacts"]["when"], "always")
            self.assertIn("$KELVANE_TASK_ID", self.script("fetch"))

    def test_other_statuses_pass_through(self):
        for status in (0, 7, 16):
            p, files = run_with_fake(self.script("protect"), status, {"KELVANE_AKEY": "a", "KELVANE_SKEY": "s"}, shell="sh")
            self.assertEqual(p.returncode, status, p.stdout + p.stderr)
            self.assertEqual(files.get("kelvane.env"), "")


def read(*parts):
    with open(os.path.join(SOURCE, *parts), encoding="utf-8") as f:
        return f.read()


def program_version():
    return re.search(r'^set\(KELVANE_VERSION "([^"]+)"', read("CMakeLists.txt"), re.M).group(1)


def step_script_names():
    """The KELVANE_* names scripts/ci-step.sh reads."""
    return set(re.findall(r"\$\{?(KELVANE_[A-Z_]+)", read("scripts", "ci-step.sh")))


def action_meta():
    return yaml.safe_load(read("action.yml"))


def component_parts():
    header, body = read("templates", "protect.yml").split("\n---\n", 1)
    # GitLab's own keyword: a component declares its inputs under "spec:".
    return yaml.safe_load(header)["spec"]["inputs"], body


# GitLab's keywords, as its CI/CD YAML reference lists them.
GITLAB_GLOBAL = {"default", "include", "stages", "variables", "workflow", "image", "services", "cache",
                 "before_script", "after_script"}
GITLAB_JOB = {"after_script", "allow_failure", "artifacts", "before_script", "cache", "coverage", "dast_configuration",
              "dependencies", "environment", "extends", "hooks", "identity", "id_tokens", "image", "inherit",
              "interruptible", "manual_confirmation", "needs", "pages", "parallel", "release", "resource_group", "retry",
              "rules", "script", "secrets", "services", "stage", "tags", "timeout", "trigger", "variables", "when"}
GITLAB_INPUT = {"default", "description", "type", "options", "regex"}
INPUT_REF = r"\$\[\[\s*inputs\.([\w-]+)\s*\]\]"


class Action(unittest.TestCase):
    def setUp(self):
        self.meta = action_meta()

    def test_composite_steps_call_the_one_script(self):
        self.assertEqual(self.meta["runs"]["using"], "composite")
        for step in self.meta["runs"]["steps"]:
            self.assertRegex(step["run"], r'^bash "\$GITHUB_ACTION_PATH/scripts/ci-step\.sh" (install|run)$', step)
            self.assertEqual(step["shell"], "bash")

    def test_every_input_reaches_the_script_under_a_name_it_reads(self):
        names = step_script_names()
        used = set()
        for step in self.meta["runs"]["steps"]:
            for var, value in step.get("env", {}).items():
                self.assertIn(var, names, f"ci-step.sh does not read {var}")
                used.update(re.findall(r"\$\{\{ inputs\.([\w-]+) \}\}", str(value)))
            self.assertNotIn("${{", step["run"], "inputs go through env, never into the script's text")
        conditions = " ".join(str(s.get("if", "")) for s in self.meta["runs"]["steps"])
        used.update(re.findall(r"inputs\.([\w-]+)", conditions))
        self.assertEqual(used, set(self.meta["inputs"]))
        self.assertEqual(set(self.meta["outputs"]), {"status", "task-id", "output"})
        for name, out in self.meta["outputs"].items():
            self.assertEqual(out["value"], f"${{{{ steps.run.outputs.{name} }}}}")
        for name in ("status", "task-id", "output"):
            self.assertIn(f"{name}=", read("scripts", "ci-step.sh"))


class Component(unittest.TestCase):
    def setUp(self):
        self.inputs, self.body = component_parts()
        self.doc = yaml.safe_load(self.body)

    def test_inputs_and_keywords(self):
        for name, declared in self.inputs.items():
            self.assertLessEqual(set(declared), GITLAB_INPUT, name)
        refs = set(re.findall(INPUT_REF, self.body))
        self.assertEqual(refs, set(self.inputs), "inputs used and declared")
        self.assertEqual(self.inputs["version"]["default"], program_version())
        (job_name, job), = self.doc.items()
        self.assertLessEqual(set(job), GITLAB_JOB)
        self.assertEqual(job["artifacts"]["reports"]["dotenv"], job["variables"]["KELVANE_DOTENV"])
        self.assertEqual(job["artifacts"]["when"], "always")

    def test_variables_reach_the_script(self):
        (job_name, job), = self.doc.items()
        names = step_script_names()
        script = "\n".join(job["script"])
        for var in job["variables"]:
            self.assertTrue(var in names or var in script, f"{var} is read by neither ci-step.sh nor the job")
        # The script it runs is checked against the release's digests first.
        self.assertLess(script.index("sha256sum -c"), script.index("bash \"$step/ci-step.sh\" install"))


class GitHubActionsPipeline(unittest.TestCase):
    def setUp(self):
        self.text, self.doc = load("github-actions.yml")
        self.jobs = self.doc["jobs"]

    def test_uses_the_action_of_this_version_with_its_inputs(self):
        meta = action_meta()
        uses = [(n, s) for n, j in self.jobs.items() for s in j.get("steps", []) if "kelvane" in str(s.get("uses", ""))]
        self.assertTrue(uses)
        for name, step in uses:
            self.assertEqual(step["uses"], f"example-org/kelvane@v{program_version()}")
            given = step.get("with", {})
            self.assertLessEqual(set(given), set(meta["inputs"]), name)
            for k, v in meta["inputs"].items():
                if v.get("required"):
                    self.assertIn(k, given, f"{name}: required input {k}")
            for k in ("akey", "skey", "url"):
                self.assertRegex(given[k], r"^\$\{\{ secrets\.KELVANE_\w+ \}\}$", k)
            limit = int(given.get("timeout", 300)) + 2 * int(given.get("upload-timeout", 600)) + 600
            minutes = self.jobs[name]["timeout-minutes"]
            self.assertGreaterEqual(minutes * 60, limit, name)
            self.assertLessEqual(minutes * 60, limit + 600, name)

    def test_zipalign_before_apksigner(self):
        self.assertLess(self.text.index("zipalign"), self.text.index("apksigner\" sign"))


class GitLabPipeline(unittest.TestCase):
    def setUp(self):
        self.text, self.doc = load("gitlab-ci.yml")

    def test_includes_the_component_of_this_version_with_its_inputs(self):
        inputs, _ = component_parts()
        (inc,) = self.doc["include"]
        self.assertTrue(inc["component"].endswith(f"/protect@{program_version()}"), inc["component"])
        self.assertLessEqual(set(inc["inputs"]), set(inputs))
        for k, v in inputs.items():
            if "default" not in v:
                self.assertIn(k, inc["inputs"], f"required input {k}")
        given = inc["inputs"]
        limit = int(given.get("timeout", 300)) + 2 * int(given.get("upload-timeout", 600)) + 600
        minutes = gitlab_minutes(given["job-timeout"])
        self.assertGreaterEqual(minutes * 60, limit)
        self.assertLessEqual(minutes * 60, limit + 600)

    def test_keywords(self):
        for name in ("gitlab-ci.yml", "gitlab-ci-from-source.yml"):
            _, doc = load(name)
            for key, value in doc.items():
                if key in GITLAB_GLOBAL:
                    continue
                self.assertIsInstance(value, dict, f"{name}: {key}")
                self.assertLessEqual(set(value), GITLAB_JOB, f"{name}: {key}")
                self.assertIn(value["stage"], doc["stages"], f"{name}: {key}")
        self.assertIn(self.doc["include"][0]["inputs"]["stage"], self.doc["stages"])

    def test_zipalign_before_apksigner(self):
        self.assertLess(self.text.index("zipalign"), self.text.index("apksigner sign"))


class ProjectWorkflows(unittest.TestCase):
    def test_parse_and_give_the_action_only_its_inputs(self):
        meta = action_meta()
        folder = os.path.join(SOURCE, ".github", "workflows")
        local = 0
        for name in sorted(os.listdir(folder)):
            doc = yaml.safe_load(read(".github", "workflows", name))
            for job in doc["jobs"].values():
                for step in job.get("steps", []):
                    if step.get("uses") == "./":
                        local += 1
                        self.assertLessEqual(set(step.get("with", {})), set(meta["inputs"]), name)
        self.assertGreater(local, 0, "no workflow uses the Action as ./")


class Versions(unittest.TestCase):
    def test_documents_name_the_programs_version(self):
        """The README, the manual and the CI files name releases of CMakeLists.txt's version only."""
        pattern = (r"kelvane@v([\d.]+\d)|protect@([\d.]+\d)|kelvane_([\d.]+\d)-|kelvane-([\d.]+\d)-linux"
                   r"|kelvane:([\d.]+\d)|default: \"([\d.]+\d)\"")
        files = [("README.md",), ("doc", "manual.md"), ("templates", "protect.yml")]
        files += [("doc", "ci", n) for n in sorted(os.listdir(CI))]
        seen = 0
        for parts in files:
            for m in re.finditer(pattern, read(*parts)):
                seen += 1
                self.assertEqual(next(g for g in m.groups() if g), program_version(), f"{os.path.join(*parts)}: {m.group(0)}")
        self.assertGreater(seen, 5)


class Manual(unittest.TestCase):
    def test_shows_both_files_as_they_are(self):
        with open(os.path.join(SOURCE, "doc", "manual.md"), encoding="utf-8") as f:
            readme = f.read()
        blocks = re.findall(r"```yaml\n(.*?)```", readme, re.S)
        for name in ("github-actions.yml", "gitlab-ci.yml"):
            text, _ = load(name)
            self.assertTrue(text in blocks, f"doc/manual.md does not show doc/ci/{name} as it is")


if __name__ == "__main__":
    unittest.main(verbosity=2)
