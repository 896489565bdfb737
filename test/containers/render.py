"""Turns the GitHub Action (action.yml) or the GitLab component (templates/protect.yml) into the
shell script a runner would run for one use of it, so that the container tests run their very
steps. The Action: each step whose `if:` holds, with its `env:` and the inputs given (else their
defaults) in place of `${{ inputs.NAME }}`, in one bash each, stopping at the first that fails.
The component: the job's `variables:` exported and its `script:` lines, with `$[[ inputs.NAME ]]`
replaced as GitLab does when the component is included.

Usage: render.py action ACTION_YML NAME=VALUE...     (prints the script)
       render.py component TEMPLATE_YML NAME=VALUE...
"""
import json
import re
import shlex
import sys

import yaml

GITHUB = {"github.action_repository": "", "github.server_url": "https://github.com"}


def action(path, given):
    with open(path, encoding="utf-8") as f:
        meta = yaml.safe_load(f)
    inputs = {k: str(v.get("default", "")) for k, v in meta["inputs"].items()}
    for k in given:
        if k not in inputs:
            raise SystemExit(f"render: the action has no input {k}")
    inputs.update(given)

    def expand(text):
        def one(m):
            expr = m.group(1).strip()
            if expr.startswith("inputs."):
                return inputs[expr[len("inputs."):]]
            if expr in GITHUB:
                return GITHUB[expr]
            raise SystemExit(f"render: cannot evaluate ${{{{ {expr} }}}}")
        return re.sub(r"\$\{\{(.*?)\}\}", one, str(text))

    def holds(cond):
        m = re.fullmatch(r"\s*inputs\.([\w-]+)\s*==\s*'([^']*)'\s*", cond)
        if not m:
            raise SystemExit(f"render: cannot evaluate if: {cond}")
        return inputs[m.group(1)] == m.group(2)

    lines = ["set -u"]
    for step in meta["runs"]["steps"]:
        if "if" in step and not holds(step["if"]):
            continue
        assert step.get("shell") == "bash", step
        env = " ".join(f"{k}={shlex.quote(expand(v))}" for k, v in step.get("env", {}).items())
        lines.append(f"env {env} bash -e -c {shlex.quote(expand(step['run']))} || exit $?")
    return "\n".join(lines) + "\n"


def component(path, given):
    with open(path, encoding="utf-8") as f:
        text = f.read()
    header, body = text.split("\n---\n", 1)
    # GitLab's own keyword: a component declares its inputs under "spec:".
    declared = yaml.safe_load(header)["spec"]["inputs"]
    values = {}
    for name, s in declared.items():
        if name in given:
            kind = s.get("type", "string")
            v = given[name]
            values[name] = json.loads(v) if kind in ("array", "number", "boolean") else v
        elif "default" in s:
            values[name] = s["default"]
        else:
            raise SystemExit(f"render: the component's input {name} has no default and was not given")
    for k in given:
        if k not in declared:
            raise SystemExit(f"render: the component has no input {k}")

    def one(m):
        v = values[m.group(1)]
        if isinstance(v, bool):
            return "true" if v else "false"
        if isinstance(v, list):
            return json.dumps(v)
        return str(v)
    doc = yaml.safe_load(re.sub(r"\$\[\[\s*inputs\.([\w-]+)\s*\]\]", one, body))
    (name, job), = doc.items()
    lines = [f"export {k}={shlex.quote(str(v))}" for k, v in job.get("variables", {}).items()]
    lines += job["script"]
    return "\n".join(lines) + "\n"


if __name__ == "__main__":
    kind, path = sys.argv[1], sys.argv[2]
    given = dict(a.split("=", 1) for a in sys.argv[3:])
    sys.stdout.write(action(path, given) if kind == "action" else component(path, given))
