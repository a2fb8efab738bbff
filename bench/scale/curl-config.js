// Writes a curl config, one request per block, for the files an md5sum list names.
//
//   node curl-config.js fetch  MD5_FILE STORE DIR OUT
//       each file's policy, saved as DIR/NAME.json
//   node curl-config.js upload MD5_FILE STORE DIR OUT [PLATFORM ANSWERS]
//       each file's lookup, policy and form POST (the form from DIR/NAME.json), the POST's status
//       written out; with PLATFORM, the callback after each POST instead, its answer saved as
//       ANSWERS/NAME.json
const fs = require("fs");
const [mode, md5File, store, dir, out, platform, answers] = process.argv.slice(2);
const quote = (text) => JSON.stringify(text);  // the config file takes the same escapes
const lines = [];
for (const line of fs.readFileSync(md5File, "utf8").trim().split("\n")) {
    const [md5, path] = line.split(/\s+/);
    const name = path.split("/").pop();
    const policyUrl = store + "/policy?md5=" + md5 + "&name=" + name;
    if (mode === "fetch") {
        lines.push(`url = ${quote(policyUrl)}`, `output = ${quote(dir + "/" + name + ".json")}`, "next");
        continue;
    }
    const policy = JSON.parse(fs.readFileSync(`${dir}/${name}.json`, "utf8"));
    lines.push(`url = ${quote(store + "/objects?md5=" + md5)}`, `output = "/dev/null"`, "next");
    lines.push(`url = ${quote(policyUrl)}`, `output = "/dev/null"`, "next");
    lines.push(`url = ${quote(policy.host)}`);
    for (const f of policy.formParameters)
        lines.push(`form-string = ${quote(f.name + "=" + f.value)}`);
    lines.push(`form = ${quote("file=@" + path + ";filename=" + name)}`, `output = "/dev/null"`);
    if (!platform) {
        lines.push(`write-out = "%{http_code}\\n"`, "next");
        continue;
    }
    lines.push("next");
    const key = policy.formParameters.find((f) => f.name === "key").value;
    const body = {categoryCode: "bench", name, fileSuffix: "kdc", objectKey: key, md5, softwareVersion: "0.0",
                  softwareName: "bench", yilProjectAppName: "", yilProjectAppVersion: ""};
    lines.push(`url = ${quote(platform + "/structural/v2/project/bench/suite/upload")}`,
               `header = "Authorization: dev-token"`, `header = "Content-Type: application/json"`,
               `data-binary = ${quote(JSON.stringify(body))}`, `output = ${quote(answers + "/" + name + ".json")}`,
               "next");
}
lines.pop();  // no "next" after the last request
fs.writeFileSync(out, lines.join("\n") + "\n");
